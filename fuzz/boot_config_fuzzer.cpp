// The two small readers of outside input on the start-up path: the boot
// parameter block left by the update launcher (even first byte) and the
// update configuration file (odd first byte); the rest is their content.
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "app/config_reader.h"
#include "install/parameters_reader.h"
#include "core/settings.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A sparse file standing in for /dev/mem, the block's bytes at its physical address.
void writeDevice(const QString &path, const uint8_t *data, size_t size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    FuzzSandbox::require(fd >= 0, "the device file opens");
    const size_t length = size < BootParameterBlock::MappedSize ? size : BootParameterBlock::MappedSize;
    const bool ok = ::ftruncate(fd, BootParameterBlock::PhysicalAddress + BootParameterBlock::MappedSize) == 0
        && ::pwrite(fd, data, length, BootParameterBlock::PhysicalAddress) == ssize_t(length);
    ::close(fd);
    FuzzSandbox::require(ok, "the device file is written");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)FuzzSandbox::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzSandbox &sandbox = FuzzSandbox::instance();
    sandbox.begin();
    if (data[0] % 2 == 0) {
        writeDevice(Settings::bootParamsDevice(), data + 1, size - 1);
        QString pkgFile;
        QString logName;
        int flags = 0;
        BootParameterBlock block;
        FuzzSandbox::require(block.readPhaseParameters(pkgFile, logName, flags), "the block is read");
        FuzzSandbox::require(pkgFile.size() <= BootParameterBlock::MaxStringLength
                                 && logName.size() <= BootParameterBlock::MaxStringLength,
                             "the block's strings stay within their bound");
        // The hand-over is taken once: the marker is cleared.
        QFile device(Settings::bootParamsDevice());
        FuzzSandbox::require(device.open(QIODevice::ReadOnly) && device.seek(BootParameterBlock::PhysicalAddress)
                                 && device.read(BootParameterBlock::MarkerSize)
                                        == QByteArray(BootParameterBlock::MarkerSize, '\0'),
                             "the marker is cleared");
    } else {
        const QString path = sandbox.path(QStringLiteral("config.xml"));
        FuzzSandbox::require(FuzzSandbox::writeFile(path, QByteArray(reinterpret_cast<const char *>(data + 1),
                                                                     qsizetype(size - 1))),
                             "the configuration file is written");
        int mode = 7;
        ConfigReader::readConfig(path, mode);
        FuzzSandbox::require(mode == 7 || (mode >= 0 && mode <= 2), "the date/time mode is unchanged or a known one");
    }
    sandbox.finish();
    return 0;
}
