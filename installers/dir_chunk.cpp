/*
 * Creates one directory of the update and, in an earlier walk, requests the write to its
 * partition. Both jobs go through readBody, which takes the fields and moves the package past the
 * whole chunk, so neither has to restore a position afterwards. Progress is measured in chunk
 * size: countBytesToProcess adds it without reading, and install reports the same amount when it
 * succeeds.
 */
#include "installers/dir_chunk.h"

#include "core/constants.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "installers/conditional_entry.h"
#include "installers/install_attributes.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

#include <QDir>

namespace {

// Reads the attributes and the destination and consumes the rest of the
// chunk, so that the package is left on the next chunk header.
bool readBody(CompositeFile &package, qint64 bodySize, ChunkEntry &entry)
{
    BodyReader reader(package, bodySize);
    DirChunk::Fields fields;
    const bool parsed = DirChunk::parse(reader, fields);
    entry.attributes = fields.attributes;
    entry.destination = fields.destination;
    // Bytes after the destination are passed over, so a body longer than its known fields still
    // ends at the right place.
    if (!parsed || !reader.skip(reader.remaining()))
        return false;
    Chunk::skipFill(package, bodySize);
    entry.onExt3 = isExt3Destination(entry.destination);
    return true;
}

} // namespace

DirChunk::DirChunk(InstallProgressNotifier *notifier) : Chunk(DIR_CHUNK, notifier) {}

bool DirChunk::parse(BodyReader &reader, Fields &out)
{
    return InstallAttributes::read(reader, out.attributes) && reader.readString(out.destination);
}

bool DirChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    ChunkEntry entry;
    if (!readBody(package, chunkSize, entry))
        return false;
    return requestWriteFor(ConditionalEntry::Dir, entry.attributes.condition, entry.destination);
}

bool DirChunk::countBytesToProcess(CompositeFile &, ExtractionContext &context)
{
    // The condition plays no part here, because install reports the full chunk size for a
    // directory it leaves out as well.
    addBytesToProcess(context.chunkSize);
    return true;
}

// checkWriteRequest moves the package past the chunk; countBytesToProcess leaves it where it was.
bool DirChunk::consumes(ChunkOperation operation) const { return operation == ChunkOperation::CheckWriteRequest; }

// A directory that is already there is no error: mkpath succeeds on it, and it then gets the
// chunk's attributes and stamp like a new one.
bool DirChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    ChunkEntry entry;
    if (!readBody(package, chunkSize, entry))
        return false;

    // A directory left out counts as success. readBody has already consumed the chunk, so
    // returning here leaves the package in place for the next one.
    if (!isConditionSatisfied(entry.attributes.condition)) {
        logConditionNotSatisfied(ConditionalEntry::Dir, entry.attributes.condition, entry.destination);
        reportBytes(chunkSize);
        return true;
    }

    InstallLog::writeLine(QLatin1String("    creating dir ") + entry.destination + QLatin1String("..."));
    const QString path = EmmcRoot() + entry.destination;
    // Both tests come before mkpath, so a refused destination leaves no directories behind.
    if (hasDotDotComponent(entry.destination) || leadsOutOfEmmc(path)) {
        InstallLog::writeLine(QLatin1String("        Invalid destination path for dir: '") + entry.destination +
                              QLatin1String("'."));
        return false;
    }
    // Parents get the system defaults; only the named directory gets the chunk's attributes.
    if (!QDir().mkpath(path) || !applyAttributes(path, entry.attributes, entry.onExt3)) {
        InstallLog::writeLine(QLatin1String("        error occured creating dir: '") + entry.destination +
                              QLatin1String("'."));
        return false;
    }

    stampDateTime(path, context.dateTimeMode, StampedEntry::Other);
    InstallLog::writeLine(QStringLiteral("    completed successfully."));
    reportBytes(chunkSize);
    return true;
}
