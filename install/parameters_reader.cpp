#include "install/parameters_reader.h"

#include "core/settings.h"

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The block's strings are taken up to their NUL but never past `limit`
// bytes, so an unterminated string cannot lead the read out of the mapping.
QString readString(const unsigned char *start, std::size_t limit)
{
    const void *nul = std::memchr(start, '\0', limit);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - start) : limit;
    return QString::fromLatin1(reinterpret_cast<const char *>(start), static_cast<qsizetype>(length));
}

} // namespace

ParametersReader &ParametersReaderDefault::instance()
{
    static ParametersReaderDefault reader;
    return reader;
}

bool ParametersReaderDefault::readParameters(QString &pkgFile, QString &logName, int &flags)
{
    BootParameterBlock block;
    return block.readPhaseParameters(pkgFile, logName, flags);
}

BootParameterBlock::~BootParameterBlock()
{
    closeBlock();
}

bool BootParameterBlock::mapBlock()
{
    closeBlock();
    fd = UniqueFd(::open(Settings::bootParamsDevice().toLocal8Bit().constData(), O_RDWR | O_SYNC));
    if (!fd.isValid())
        return false;
    // A regular file standing in for the device must cover the range, or reading it would raise SIGBUS.
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 ||
        (S_ISREG(info.st_mode) && info.st_size < PhysicalAddress + static_cast<off_t>(MappedSize)))
        return false;
    void *area = ::mmap(nullptr, MappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), PhysicalAddress);
    if (area == MAP_FAILED)
        return false;
    mapping = static_cast<unsigned char *>(area);
    address = mapping;
    return true;
}

void BootParameterBlock::closeBlock()
{
    if (mapping)
        ::munmap(mapping, MappedSize);
    fd.reset();
    mapping = nullptr;
    address = nullptr;
}

bool BootParameterBlock::readPhaseParameters(QString &pkgFile, QString &logName, int &flags)
{
    if (!mapBlock())
        return false;

    qint32 word;
    std::memcpy(&word, address + FlagsOffset, sizeof word);
    flags = word;

    const std::size_t pkgStart = PkgFileOffset;
    pkgFile = readString(address + pkgStart, qMin<std::size_t>(MaxStringLength, MappedSize - pkgStart));

    const std::size_t logStart = pkgStart + static_cast<std::size_t>(pkgFile.size()) + 1;
    logName = readString(address + logStart, qMin<std::size_t>(MaxStringLength, MappedSize - logStart));
    // A name that is not a plain file name is kept as read: InstallLog::open refuses it.

    std::memset(address, 0, MarkerSize);
    closeBlock();
    return true;
}
