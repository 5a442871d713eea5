// Pkg: extracting and committing system files.
#include "package/pkg.h"

#include "install/install_log.h"
#include "phases/sys_file_chunk.h"

#include <QFileInfo>

bool Pkg::extractSysFile(const QString &directory, int subType)
{
    const QString name = SysFileChunk::logName(subType);
    InstallLog::writeLine(tr("Extracting ") + name + tr("..."));
    if (subType < SERVICE_KERNEL_CHUNK || subType > USER_KERNEL_CHUNK) {
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }
    if (!QFileInfo(directory).isDir()) {
        InstallLog::writeLine(tr("    invalid extraction path: '") + directory + QLatin1Char('\''));
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }
    if (!verified) {
        InstallLog::writeLine(tr("    .pkg file verify failed."));
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }
    if (!package.isOpen()) {
        InstallLog::writeLine(tr("    .pkg file not opened."));
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }

    context.path = directory;
    package.seek(PackageLeadInSize);
    quint32 type = 0;
    quint32 size = 0;
    while (Chunk::readChunkHeader(package, type, size)) {
        if (type != quint32(subType)) {
            (void)Chunk::skipChunk(package, size); // a failed skip leaves the walk on the next bytes
            continue;
        }
        Chunk *chunk = chunkFor(subType);
        context.chunkSize = size;
        if (!chunk || !chunk->install(package, context)) {
            InstallLog::writeLine(tr("FAILED."));
            return false;
        }
        InstallLog::writeLine(QLatin1String("        ") + name + tr(" chunk extracted."));
        InstallLog::writeLine(tr("OK."));
        return true;
    }
    InstallLog::writeLine(tr("    no ") + name + tr(" chunk found."));
    InstallLog::writeLine(tr("OK."));
    return true;
}

bool Pkg::commitUserKernel(const QString &directory)
{
    const QString name = SysFileChunk::logName(USER_KERNEL_CHUNK);
    InstallLog::writeLine(tr("Committing ") + name + tr("..."));
    if (!QFileInfo(directory).isDir()) {
        InstallLog::writeLine(tr("    invalid extraction path: '") + directory + QLatin1Char('\''));
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }
    Chunk *kernel = existingChunk(USER_KERNEL_CHUNK);
    if (!kernel) {
        InstallLog::writeLine(tr("    no ") + name + tr(" chunk found."));
        InstallLog::writeLine(tr("OK."));
        return true;
    }
    if (!kernel->commit(directory)) {
        InstallLog::writeLine(tr("FAILED."));
        return false;
    }
    InstallLog::writeLine(QLatin1String("        ") + name + tr(" chunk file committed."));
    InstallLog::writeLine(tr("OK."));
    return true;
}
