// Pkg: extracting and committing system files.
#include "package/pkg.h"

#include "core/install_log.h"
#include "phases/chunk_walk.h"
#include "phases/sys_file_chunk.h"

#include <QFileInfo>

namespace {

// The directory check of the system-file phases, its failure logged.
bool isExtractionDirectory(const QString &directory)
{
    if (QFileInfo(directory).isDir())
        return true;
    InstallLog::writeLine(Pkg::tr("    invalid extraction path: '") + directory + QLatin1Char('\''));
    InstallLog::writeOutcome(false);
    return false;
}

} // namespace

// Installs the first chunk of the given type into the directory. A package without such a chunk is
// a success too; false is kept for a bad type or directory, a package not verified or not open,
// and a failed walk or install.
bool Pkg::extractSysFile(const QString &directory, int subType)
{
    const QString name = SysFileChunk::logName(subType);
    InstallLog::writeLine(tr("Extracting ") + name + tr("..."));
    // The lower bound is 6, not 2: types 2 to 5 are the update launcher's files, which
    // SysFileChunk could name but this phase refuses.
    if (subType < SERVICE_KERNEL_CHUNK || subType > USER_KERNEL_CHUNK) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!isExtractionDirectory(directory))
        return false;
    if (!verified) {
        InstallLog::writeLine(tr("    .pkg file verify failed."));
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!package.isOpen()) {
        InstallLog::writeLine(tr("    .pkg file not opened."));
        InstallLog::writeOutcome(false);
        return false;
    }

    context.path = directory;
    bool found = false;
    bool ok = false;
    // Only the first chunk of the type counts.
    ChunkWalk::walkChunks(package, chunkIndex, context, [this, subType, &found](quint32 type) {
        if (type != quint32(subType))
            return ChunkWalk::Step::Skip;
        Chunk *chunk = chunkFor(subType);
        if (!chunk || !chunk->install(package, context))
            return ChunkWalk::Step::Failed;
        // Set after install() has succeeded. It separates the two ways the walk can end well:
        // chunk installed, or no chunk of this type in the package.
        found = true;
        return ChunkWalk::Step::Done;
    }, ok);
    if (!ok) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (found) {
        InstallLog::writeLine(QLatin1String("        ") + name + tr(" chunk extracted."));
        InstallLog::writeOutcome(true);
        return true;
    }
    InstallLog::writeLine(tr("    no ") + name + tr(" chunk found."));
    InstallLog::writeOutcome(true);
    return true;
}

// Second half of the user kernel's installation: extractSysFile leaves the data under a temporary
// name and this call renames it. The directory must be the one used for the extraction, because
// commit() builds both names from it: "/boot" gives "/boot/uImage.tmp" and "/boot/uImage".
bool Pkg::commitUserKernel(const QString &directory)
{
    const QString name = SysFileChunk::logName(USER_KERNEL_CHUNK);
    InstallLog::writeLine(tr("Committing ") + name + tr("..."));
    if (!isExtractionDirectory(directory))
        return false;
    // With no chunk object there is nothing to rename, and the phase succeeds.
    Chunk *kernel = existingChunk(USER_KERNEL_CHUNK);
    if (!kernel) {
        InstallLog::writeLine(tr("    no ") + name + tr(" chunk found."));
        InstallLog::writeOutcome(true);
        return true;
    }
    if (!kernel->commit(directory)) {
        InstallLog::writeOutcome(false);
        return false;
    }
    InstallLog::writeLine(QLatin1String("        ") + name + tr(" chunk file committed."));
    InstallLog::writeOutcome(true);
    return true;
}
