/*
 * Maps paths to partitions and keeps a write-request flag and a byte total for each partition.
 * Both tables are shared by the whole program and only grow until resetPartitionTables() clears
 * them, so it has to run before a new count or old values carry over. checkRequiredSpace() sets
 * each total, plus a tenth, against the free space that df reports. Ids outside the table are
 * ignored by the setters and answered with false, 0 or an empty string by the getters.
 */
#include "phases/partition_table.h"

#include "install/command_runner.h"
#include "install/install_log.h"
#include "install/paths.h"
#include "package/pkg.h"

#include <QStringList>

#include <array>

namespace {

// The index is the partition id, so the order must follow the enum; the assertion below checks the
// number of names, not their order.
constexpr const char *PartitionNames[] = {"/boot",     "/service",  "/update",  "/kernel", "/rootfs",
                                          "/tarn_sys", "/tarn_usr", "/qsm_pcm", "/bkp_pcm"};
static_assert(sizeof(PartitionNames) / sizeof(PartitionNames[0]) == PartitionCount,
              "one name per partition");
static_assert(BKP_PCM + 1 == PartitionCount && NO_PARTITION == 10, "partition ids 0..8, none is 10");

std::array<bool, PartitionCount> g_writeRequests{};
std::array<qint64, PartitionCount> g_requiredBytes{};

bool isPartition(int id) { return id >= 0 && id < PartitionCount; }

// A chunk must not climb out of the partition its prefix names.
bool hasParentComponent(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral(".."));
}

} // namespace

// The first name that the path starts with decides: "/update/a.bin" gives id 2.
// "/update/../boot/a" gives NO_PARTITION, because the parent component is refused before any name
// is compared.
PartitionId partitionOfPath(const QString &path)
{
    if (hasParentComponent(path))
        return NO_PARTITION;
    for (int id = 0; id < PartitionCount; ++id) {
        if (path.startsWith(QLatin1String(PartitionNames[id])))
            return PartitionId(id);
    }
    return NO_PARTITION;
}

PartitionId partitionOfMountedPath(const QString &path)
{
    const QString root = EmmcRoot();
    // With a root of "/mnt", "/mnt/kernel/a" is looked up as "/kernel/a" and gives id 3; a path
    // without the root is looked up as it stands.
    return partitionOfPath(path.startsWith(root) ? path.mid(root.size()) : path);
}

QString partitionName(int id)
{
    return isPartition(id) ? QString::fromLatin1(PartitionNames[id]) : QString();
}

QString partitionMountPoint(int id)
{
    return isPartition(id) ? EmmcRoot() + partitionName(id) : QString();
}

bool writeRequest(int id) { return isPartition(id) && g_writeRequests[id]; }

void setWriteRequest(int id)
{
    if (isPartition(id))
        g_writeRequests[id] = true;
}

qint64 requiredBytes(int id) { return isPartition(id) ? g_requiredBytes[id] : 0; }

void addRequiredBytes(int id, qint64 bytes)
{
    // NO_PARTITION is 10 and fails this test, so callers can pass on the result of a lookup
    // unchecked.
    if (isPartition(id))
        g_requiredBytes[id] += bytes;
}

void resetPartitionTables()
{
    g_writeRequests.fill(false);
    g_requiredBytes.fill(0);
}

bool availableSpace(const QString &mountPoint, qint64 &bytes)
{
    QString out;
    QString err;
    if (CommandRunner::run(QStringLiteral("df -k ") + mountPoint, QString(), out, err) != 0) {
        CommandRunner::logOutput(err, true);
        return false;
    }
    const QStringList lines = out.split(QLatin1Char('\n'));
    if (lines.size() < 2 || lines.at(1).isEmpty())
        return false;
    const QStringList fields = lines.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 4)
        return false;
    bool ok = false;
    // The second line of df holds device, total, used and available blocks of 1024 bytes: "/dev/a
    // 1000 400 600 40% /boot" gives 600, thus 614400 bytes.
    const int blocks = fields.at(3).toInt(&ok);
    if (!ok) {
        bytes = 0;
        return false;
    }
    // Widened before multiplying, as 2097152 blocks already exceed an int once turned into bytes.
    bytes = qint64(blocks) * 1024;
    return true;
}

bool Pkg::hasWriteRequest(int id, bool &flag)
{
    // The answer travels in flag; the return value is true either way.
    flag = writeRequest(id);
    const QString name = partitionName(id);
    if (flag)
        InstallLog::writeLine(tr("Partition '") + name + tr("' has at least one write request."));
    else
        InstallLog::writeLine(tr("Partition '") + name + tr("' has no write request."));
    InstallLog::writeLine(tr("OK."));
    return true;
}

bool Pkg::checkRequiredSpace()
{
    InstallLog::writeLine(tr("Calcolating required memory for any partition..."));
    for (int id = 0; id < PartitionCount; ++id) {
        const QString name = partitionName(id);
        const qint64 required = requiredBytes(id);
        InstallLog::writeLine(tr("    '") + name + tr("' required: ") + QString::number(required) +
                              tr(" bytes."));
        // A partition that receives nothing is not measured, so a failing df on it cannot stop the
        // installation.
        if (required <= 0)
            continue;
        qint64 available = 0;
        if (!availableSpace(EmmcRoot() + name, available))
            return false;
        // For 1000000 required bytes the limit is 1100000, so 1050000 available bytes are refused.
        const qint64 limit = qint64(double(required) * 1.1);
        if (available < limit) {
            InstallLog::writeLine(QStringLiteral("        ") + tr("Not enough memory on partition '") + name +
                                  tr("'. Required: ") + QString::number(required) + tr(", available: ") +
                                  QString::number(available));
            return false;
        }
        InstallLog::writeLine(tr("        '") + name + tr("' available: ") + QString::number(available) +
                              tr(" bytes."));
    }
    InstallLog::writeLine(tr("OK."));
    return true;
}
