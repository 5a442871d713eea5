// The walks of the chunk stream that count, measure and install a package.
#include "package/pkg.h"

#include "core/install_log.h"
#include "installers/dir_chunk.h"
#include "installers/file_chunk.h"
#include "installers/link_chunk.h"
#include "installers/tar_chunk.h"
#include "phases/chunk_walk.h"
#include "phases/script_chunk.h"
#include "phases/sys_file_chunk.h"

#include <QDir>

using namespace ChunkWalk;

// The mode is kept in the context that the walks hand to the chunks, so it has to be set before
// the phase it is meant for.
void Pkg::setDateTimeMode(int mode)
{
    context.dateTimeMode = mode;
    InstallLog::writeLine(QStringLiteral("Selected date/time mode: ") + QString::number(mode) + QLatin1Char('.'));
}

// The precondition checks shared by every phase; false means the phase ends.
bool Pkg::phaseMayRun(const QString *directory, bool failedLineWhenClosed)
{
    // A null directory means that the phase has none to check. A missing directory or an
    // unverified package gets a failed outcome line whatever failedLineWhenClosed says.
    if (directory && !QDir(*directory).exists()) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!verified) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!package.isOpen()) {
        if (failedLineWhenClosed)
            InstallLog::writeOutcome(false);
        return false;
    }
    return true;
}

// Walks the stream once and asks the chunk objects for their share of the work, stopping at the
// first failure. Types without a case are skipped and add nothing.
bool Pkg::calculateBytesToProcess(const QString &directory)
{
    InstallLog::writeLine(QStringLiteral("Calculating bytes to process..."));
    if (!phaseMayRun(&directory, true))
        return false;
    context.path = directory;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this](quint32 type) {
        // These types are recognised by a test instead of case labels, so they are handled before
        // the switch.
        if (SysFileChunk::isInstalledSysFileType(int(type)))
            return afterCount(static_cast<SysFileChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        switch (type) {
        case SCRIPT_CHUNK:
            return afterCount(static_cast<ScriptChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        case DIR_CHUNK:
            return afterCount(static_cast<DirChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        case FILE_CHUNK:
            return afterCount(static_cast<FileChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        case LINK_CHUNK:
            return afterCount(static_cast<LinkChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        case TAR_CHUNK:
            // Consumed tells the walk that the tar chunk has read its own body. The other counts
            // end in Skip, so they must leave the stream at the start of the body for skipChunk to
            // pass over.
            return afterConsume(static_cast<TarChunk *>(chunkFor(type))->countBytesToProcess(package, context));
        default:
            return Step::Skip;
        }
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

// The return value tells whether the walk succeeded, not whether a write request was found.
bool Pkg::markWriteRequests(const QString &path)
{
    InstallLog::writeLine(QStringLiteral("Determine if partitions have write request ..."));
    if (!phaseMayRun(nullptr, true))
        return false;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this, &path](quint32 type) {
        switch (type) {
        case USER_KERNEL_CHUNK:
            // Set only when such a chunk turns up; a package without one leaves the path of an
            // earlier phase in the context.
            context.path = path;
            return afterCount(static_cast<SysFileChunk *>(chunkFor(type))->checkWriteRequest(package, context));
        case DIR_CHUNK:
            // Directory, link and tar chunks read their bodies here, file chunks do not. The
            // helper in each case must match where the method leaves the stream, or the walk looks
            // for the next header in the wrong place.
            return afterConsume(static_cast<DirChunk *>(chunkFor(type))->checkWriteRequest(package, context));
        case FILE_CHUNK:
            return afterCount(static_cast<FileChunk *>(chunkFor(type))->checkWriteRequest(package, context));
        case LINK_CHUNK:
            return afterConsume(static_cast<LinkChunk *>(chunkFor(type))->checkWriteRequest(package, context));
        case TAR_CHUNK:
            return afterConsume(static_cast<TarChunk *>(chunkFor(type))->checkWriteRequest(package, context));
        default:
            return Step::Skip;
        }
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

bool Pkg::calculateRequiredSpace(const QString &directory)
{
    InstallLog::writeLine(QStringLiteral("Calculating required memory space..."));
    // With false, a closed package ends this phase without an outcome line.
    if (!phaseMayRun(&directory, false))
        return false;
    context.path = directory;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this](quint32 type) {
        switch (type) {
        case FILE_CHUNK:
            return afterCount(static_cast<FileChunk *>(chunkFor(type))->computeRequiredSpace(package, context));
        case TAR_CHUNK:
            return afterConsume(static_cast<TarChunk *>(chunkFor(type))->computeRequiredSpace(package, context));
        default:
            return Step::Skip;
        }
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

// The shared body of the four extract methods: one walk in which chunks of chunkType install
// themselves and the rest are skipped. install() must leave the stream behind its chunk, since the
// walk skips nothing after Consumed. The first failure ends the walk, and chunks installed before
// it are not undone here.
bool Pkg::installAll(int chunkType, const QString &title, const QString &path, const char *failureLine,
                     const char *noneFoundLine)
{
    InstallLog::writeLine(title);
    if (!phaseMayRun(nullptr, true))
        return false;
    context.path = path;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this, chunkType](quint32 type) {
        if (type != quint32(chunkType))
            return Step::Skip;
        // A type for which there is no chunk object counts as a failed install.
        Chunk *chunk = chunkFor(chunkType);
        return afterConsume(chunk && chunk->install(package, context));
    }, ok);
    if (!ok) {
        InstallLog::writeLine(QLatin1String(failureLine));
        InstallLog::writeOutcome(false);
        return false;
    }
    // Finding no chunk of the type is not a failure: the line is written if the caller gave one,
    // and the phase still succeeds.
    if (noneFoundLine && !existingChunk(chunkType))
        InstallLog::writeLine(QLatin1String(noneFoundLine));
    InstallLog::writeOutcome(true);
    return true;
}

bool Pkg::extractDirectories()
{
    // The empty path replaces whatever context.path an earlier phase left.
    return installAll(DIR_CHUNK, QStringLiteral("Extracting directories chunks..."), QString(),
                      "    error occured extracting dir chunk.", "    no dir chunks found.");
}

bool Pkg::extractTars(const QString &directory)
{
    return installAll(TAR_CHUNK, QStringLiteral("Extracting and installing tar files..."), directory,
                      "    error occured extracting tar chunk.", nullptr);
}

bool Pkg::extractFiles(const QString &directory)
{
    return installAll(FILE_CHUNK, QStringLiteral("Extracting and installing files..."), directory,
                      "    error occured extracting file chunk.", nullptr);
}

bool Pkg::extractLinks(const QString &directory)
{
    return installAll(LINK_CHUNK, QStringLiteral("Extracting links..."), directory,
                      "    error occured extracting/creating link chunk.", "    no link chunks found.");
}
