#include "phases/sys_file_chunk.h"

#include "core/fresh_file.h"
#include "core/install_log.h"
#include "core/unique_fd.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"
#include "core/partition_table.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int FirstSysFile = UPDATE_KERNEL_CHUNK;
constexpr int LastSysFile = USER_KERNEL_CHUNK;

struct SysFileKind {
    const char *fileName;
    const char *logName;
};

constexpr std::array<SysFileKind, LastSysFile - FirstSysFile + 1> kinds{{
    {"/uImage", ""},
    {"/ramdisk.gz", ""},
    {"/vex-pkg-install", ""},
    {"/vex-pkg-install.xml", ""},
    {"/uImage", "service kernel"},
    {"/ramdisk.gz", "service rootfs"},
    {"/vex-service", "service app"},
    {"/vex-service.xml", "service app config"},
    {"/vex-pkg-launcher", "update launcher app"},
    {"/vex-pkg-launcher.xml", "update launcher app config"},
    {"/MLO", "MLO"},
    {"/u-boot.bin", "u-boot"},
    {"/uImage", "user kernel"},
}};
static_assert(kinds.size() == USER_KERNEL_CHUNK - UPDATE_KERNEL_CHUNK + 1, "one entry per system-file type");

const SysFileKind *kindOf(int subType)
{
    if (subType < FirstSysFile || subType > LastSysFile)
        return nullptr;
    return &kinds[size_t(subType - FirstSysFile)];
}

const QString TempSuffix = QStringLiteral(".tmp");

// Forces the file's data to storage, so that a rename that follows can
// never expose a name whose content is still in the page cache.
bool flushToStorage(const QString &path)
{
    const UniqueFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return file.get() >= 0 && ::fsync(file.get()) == 0;
}

// Makes a completed rename durable; the rename itself is already atomic.
void flushDirectoryOf(const QString &path)
{
    const UniqueFd directory(::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        (void)::fsync(directory.get()); // the new file is complete either way
}

// One rename(2), so the destination is the old file or the new one at any moment.
bool replaceWith(const QString &source, const QString &destination)
{
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) != 0)
        return false;
    flushDirectoryOf(destination);
    return true;
}

// The old kernel goes now; the new one gets its name only at the commit.
// A missing kernel tells the boot loader that an update is unfinished, so
// its removal must reach the device before the system part writes anything:
// the partitions commit their journals independently, and the old kernel
// would otherwise boot a half-installed root file system after a power cut.
// syncfs rather than the directory's fsync: it writes all the partition
// holds whatever its file system (vfat on the device), and the new kernel's
// data is due at the commit anyway.
bool removeOldKernel(const QString &kernel)
{
    const QByteArray native = QFile::encodeName(kernel);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return false;
    const UniqueFd directory(::open(QFile::encodeName(QFileInfo(kernel).absolutePath()).constData(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.isValid() && ::syncfs(directory.get()) == 0;
}

} // namespace

SysFileChunk::SysFileChunk(int type, InstallProgressNotifier *notifier) : Chunk(type, notifier) {}

QString SysFileChunk::fileName(int subType)
{
    const SysFileKind *kind = kindOf(subType);
    return kind ? QString::fromLatin1(kind->fileName) : QString();
}

QString SysFileChunk::logName(int subType)
{
    const SysFileKind *kind = kindOf(subType);
    return kind ? QString::fromLatin1(kind->logName) : QString();
}

bool SysFileChunk::parse(BodyReader &reader, Fields &out)
{
    return reader.readDigest(out.digest);
}

bool SysFileChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    const QString destination = context.path + fileName(chunkType);
    const QString temporary = destination + TempSuffix;
    InstallLog::writeLine(tr("    extracting '") + destination + QLatin1Char('\''));

    BodyReader body(package, context.chunkSize);
    Fields fields;
    if (!parse(body, fields))
        return false;
    const QByteArray &digest = fields.digest;
    // A fresh file: a link left at the temporary name is removed, not written through.
    if (!createFreshFile(temporary).isValid()
        || !extractPayload(package, quint32(body.remaining()), temporary, COMPRESSION_NONE, CIPHER_NONE))
        return false;
    if (!verifyFileMd5(digest, temporary))
        return false;
    skipFill(package, context.chunkSize);

    if (chunkType == USER_KERNEL_CHUNK)
        return removeOldKernel(destination);
    return flushToStorage(temporary) && replaceWith(temporary, destination);
}

bool SysFileChunk::commit(const QString &directory)
{
    if (chunkType != USER_KERNEL_CHUNK)
        return Chunk::commit(directory);
    const QString destination = directory + fileName(USER_KERNEL_CHUNK);
    InstallLog::writeLine(tr("    renaming '") + destination + QLatin1Char('\''));
    const QString temporary = destination + TempSuffix;
    return flushToStorage(temporary) && replaceWith(temporary, destination);
}

bool SysFileChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    (void)package; // the body is not read: the walk skips the chunk
    if (chunkType != USER_KERNEL_CHUNK)
        return true;
    const PartitionId partition = partitionOfMountedPath(context.path + fileName(USER_KERNEL_CHUNK));
    if (partition == NO_PARTITION) {
        InstallLog::writeLine(QLatin1String("\t\t") + tr("unknown destination partition for kernel sysfile."));
        return false;
    }
    setWriteRequest(partition);
    return true;
}

bool SysFileChunk::countBytesToProcess(CompositeFile &package, ExtractionContext &context)
{
    (void)package;
    // This installer never extracts the launcher's files, so they are no part of the progress.
    if (!isInstalledSysFileType(chunkType))
        return true;
    addBytesToProcess(context.chunkSize - DigestSize);
    return true;
}
