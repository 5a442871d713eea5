#include "core/settings.h"

#include <QtGlobal>

#include <mutex>

namespace {

struct Values {
    QString emmcRoot;
    QString tempRoot;
    QString bootParamsDevice;
    QString productIdFile;
    QString powerOffCommand;
    bool fatAttributesAsXattr = false;
    bool quitWhenDone = false;
    QString keyring;
    QString progressSocket;
    bool verifyFirst = true;
};

// A variable set to "" counts as unset, so an empty root cannot turn "/emmc/update" into
// "/update".
QString fromEnv(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

Values load()
{
    Values v;
    v.emmcRoot = fromEnv("VEX_EMMC_ROOT", "/emmc");
    v.tempRoot = fromEnv("VEX_TEMP_ROOT", "/tmp");
    v.bootParamsDevice = fromEnv("VEX_BOOT_PARAMS_DEVICE", "/dev/mem");
    v.productIdFile = fromEnv("VEX_PRODUCT_ID_FILE",
                              "/sys/devices/platform/platforminfo/board_product_id");
    v.powerOffCommand = fromEnv("VEX_POWER_OFF_COMMAND", "/sbin/power_offd -f");
    v.fatAttributesAsXattr = qEnvironmentVariable("VEX_FAT_ATTRIBUTES") == QLatin1String("xattr");
    v.quitWhenDone = qEnvironmentVariable("VEX_QUIT_WHEN_DONE") == QLatin1String("1");
    v.keyring = qEnvironmentVariable("VEX_KEYRING");
    v.progressSocket = qEnvironmentVariable("VEX_PROGRESS_SOCKET");
    v.verifyFirst = qEnvironmentVariable("VEX_VERIFY_FIRST") != QLatin1String("0");
    return v;
}

std::mutex g_mutex;
// Null until the first load. A raw pointer has no destructor, so the values outlast static objects
// that read settings at exit.
Values *g_values = nullptr;

const Values &values()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_values)
        g_values = new Values(load());
    return *g_values;
}

} // namespace

namespace Settings {

QString emmcRoot() { return values().emmcRoot; }
QString tempRoot() { return values().tempRoot; }
QString bootParamsDevice() { return values().bootParamsDevice; }
QString productIdFile() { return values().productIdFile; }
QString powerOffCommand() { return values().powerOffCommand; }
bool fatAttributesAsXattr() { return values().fatAttributesAsXattr; }
bool quitWhenDone() { return values().quitWhenDone; }
QString keyring() { return values().keyring; }
QString progressSocket() { return values().progressSocket; }
bool verifyFirst() { return values().verifyFirst; }

void reload()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_values;
    g_values = new Values(load());
}

} // namespace Settings
