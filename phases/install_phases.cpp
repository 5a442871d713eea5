// The walks of the chunk stream that count, measure and install a package.
#include "package/pkg.h"

#include "core/install_log.h"
#include "phases/chunk_walk.h"

#include <QDir>

using namespace ChunkWalk;

namespace {

using Operation = bool (Chunk::*)(CompositeFile &, ExtractionContext &);

// One chunk of a counting walk to its operation (null: a type without a
// class); after an operation that leaves the body unread, the walk skips it.
Step handOver(Chunk *chunk, ChunkOperation which, Operation operation, CompositeFile &package,
              ExtractionContext &context)
{
    if (!chunk)
        return Step::Skip;
    // The two kinds of operation leave the stream in different places, and consumes() tells the
    // walk which one applies. After Skip, walkChunks adds size and fill to the current position,
    // so an operation that does not consume must leave the package at the start of the body. After
    // Consumed, the next header is read right where the operation stopped. A wrong answer here
    // makes the walk take body bytes for a header.
    const bool ok = (chunk->*operation)(package, context);
    return chunk->consumes(which) ? afterConsume(ok) : afterCount(ok);
}

} // namespace

// Only stores the mode; chunk operations see it through the context, so it must be set before the
// walk it is meant to affect.
void Pkg::setDateTimeMode(int mode)
{
    context.dateTimeMode = mode;
    InstallLog::writeLine(QStringLiteral("Selected date/time mode: ") + QString::number(mode) + QLatin1Char('.'));
}

// The precondition checks shared by every phase; false means the phase ends.
bool Pkg::phaseMayRun(const QString *directory, bool failedLineWhenClosed)
{
    // A null directory means the phase has no target that must already exist. A false return has
    // already logged whatever outcome is due, so callers return without writing another.
    if (directory && !QDir(*directory).exists()) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!verified) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!package.isOpen()) {
        // calculateRequiredSpace passes false here, so with a closed package its log shows the
        // title line and no outcome.
        if (failedLineWhenClosed)
            InstallLog::writeOutcome(false);
        return false;
    }
    return true;
}

// The result only tells whether every chunk could be counted. The amounts are added up by the
// chunk classes; a ScriptChunk, for one, adds twice its content size.
bool Pkg::calculateBytesToProcess(const QString &directory)
{
    InstallLog::writeLine(QStringLiteral("Calculating bytes to process..."));
    if (!phaseMayRun(&directory, true))
        return false;
    context.path = directory;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this](quint32 type) {
        return handOver(chunkFor(type), ChunkOperation::CountBytesToProcess, &Chunk::countBytesToProcess, package,
                        context);
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

bool Pkg::markWriteRequests(const QString &path)
{
    InstallLog::writeLine(QStringLiteral("Determine if partitions have write request ..."));
    if (!phaseMayRun(nullptr, true))
        return false;
    bool ok = false;
    // Until a user kernel chunk turns up, the operations see the context.path an earlier phase
    // left; from then on the new path stays set, also after this walk.
    walkChunks(package, chunkIndex, context, [this, &path](quint32 type) {
        // Only the user kernel's request depends on the path.
        if (type == USER_KERNEL_CHUNK)
            context.path = path;
        return handOver(chunkFor(type), ChunkOperation::CheckWriteRequest, &Chunk::checkWriteRequest, package, context);
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

bool Pkg::calculateRequiredSpace(const QString &directory)
{
    InstallLog::writeLine(QStringLiteral("Calculating required memory space..."));
    if (!phaseMayRun(&directory, false))
        return false;
    context.path = directory;
    bool ok = false;
    walkChunks(package, chunkIndex, context, [this](quint32 type) {
        return handOver(chunkFor(type), ChunkOperation::ComputeRequiredSpace, &Chunk::computeRequiredSpace, package,
                        context);
    }, ok);
    InstallLog::writeOutcome(ok);
    return ok;
}

// Installs the chunks of one type in stream order and passes over all others, so the order between
// types is set by the order in which the extract methods are called. The walk stops at the first
// chunk that fails, and what earlier chunks installed is not undone here.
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
        // Unlike in the counting walks, a missing chunk object is a failure here, because the
        // content asked for could not be installed. A successful install has read the whole body,
        // hence afterConsume.
        Chunk *chunk = chunkFor(chunkType);
        return afterConsume(chunk && chunk->install(package, context));
    }, ok);
    if (!ok) {
        InstallLog::writeLine(QLatin1String(failureLine));
        InstallLog::writeOutcome(false);
        return false;
    }
    // Finding no chunk of the type is still a success; the line only informs, and callers that
    // pass null leave it out.
    if (noneFoundLine && !existingChunk(chunkType))
        InstallLog::writeLine(QLatin1String(noneFoundLine));
    InstallLog::writeOutcome(true);
    return true;
}

bool Pkg::extractDirectories()
{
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
