/*
 * Installs one regular file of the update and supplies the counting walks that come before it. The
 * walks get their fields through leadingFields, which puts the package back at the start of the
 * body and, when the context has an index, lets a later walk reuse what an earlier one parsed.
 * install reads the full set of fields and takes the rest of the body as payload. It then extracts
 * and verifies the payload, sets attributes and stamps the time, in that order.
 */
#include "installers/file_chunk.h"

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
#include "package/chunk_index.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// The counting walks read from the start of the body and leave the package
// there again, whatever they managed to read.
bool peekLeadingFields(CompositeFile &package, qint64 bodySize, FileChunk::Fields &fields, FileChunk::Through through)
{
    const qint64 start = package.pos();
    BodyReader reader(package, bodySize);
    const bool ok = FileChunk::parse(reader, fields, through);
    // The seek stands first so that it also runs after a failed parse; a failed seek makes the
    // result false too.
    return package.seek(start) && ok;
}

// The same, the fields taken from the walk's index where an earlier walk
// parsed them. A body whose leading fields do not parse is not kept: each
// walk reads it again and fails on it as it always did.
bool leadingFields(CompositeFile &package, ExtractionContext &context, FileChunk::Fields &fields,
                   FileChunk::Through through)
{
    ChunkIndex *index = context.index;
    if (!index)
        return peekLeadingFields(package, context.chunkSize, fields, through);
    // The position of the body in the package is the key under which the index keeps its fields.
    const qint64 start = package.pos();
    // A hit fills in three fields and leaves the digest, owner, mode and processing byte at their
    // defaults. That is enough for the three walks; a walk that needs another field has to have it
    // added to the index as well.
    if (const ChunkIndex::LeadingFields *known = index->leadingFields(start)) {
        fields.attributes.condition = known->condition;
        fields.installedSize = known->installedSize;
        fields.destination = known->destination;
        return true;
    }
    // Parsing goes through the destination even if the caller wants just the size, so that the
    // kept entry serves the other walks. If that fails, a caller content with the size gets a
    // second, shorter read: a body with a broken destination can still be counted.
    if (!peekLeadingFields(package, context.chunkSize, fields, FileChunk::Through::Destination)) {
        fields = FileChunk::Fields();
        return through != FileChunk::Through::Destination &&
               peekLeadingFields(package, context.chunkSize, fields, through);
    }
    index->keepLeadingFields(start, {fields.attributes.condition, fields.installedSize, fields.destination});
    return true;
}

} // namespace

FileChunk::FileChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}

bool FileChunk::parse(BodyReader &reader, Fields &out, Through through)
{
    // The digest goes through a local, so out.digest stays empty unless it was read whole; install
    // relies on this.
    QByteArray digest;
    if (!reader.readDigest(digest))
        return false;
    out.digest = digest;
    if (!InstallAttributes::read(reader, out.attributes) || !reader.readInt(out.installedSize))
        return false;
    if (through == Through::InstalledSize)
        return true;
    // The processing byte holds two values: 0x21 gives compression() 1 and cipher() 2.
    if (!reader.readInt(out.processing) || !reader.readString(out.destination))
        return false;
    if (through == Through::Destination)
        return true;
    return reader.readString(out.date) && reader.readString(out.time);
}

bool FileChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    Fields fields;
    if (!leadingFields(package, context, fields, Through::Destination))
        return false;
    return requestWriteFor(ConditionalEntry::File, fields.attributes.condition, fields.destination);
}

bool FileChunk::computeRequiredSpace(CompositeFile &package, ExtractionContext &context)
{
    Fields fields;
    if (!leadingFields(package, context, fields, Through::Destination))
        return false;
    // A file left out needs no space, and its destination is not checked either.
    if (!isConditionSatisfied(fields.attributes.condition))
        return true;
    const PartitionId partition = partitionOfPath(fields.destination);
    if (partition == NO_PARTITION)
        return false;

    const QString path = EmmcRoot() + fields.destination;
    InstallLog::writeLine(QLatin1String("    file '") + path + QLatin1String("': required size: ") +
                          QString::number(fields.installedSize) + QLatin1String(" bytes."));
    // Signed on purpose: a file of 1000 bytes over an existing one of 4000 gives -3000, which is
    // credited to the partition.
    qint64 required = fields.installedSize;
    struct stat existing;
    // One stat, the links followed: what an existing file there gives back.
    if (::stat(QFile::encodeName(path).constData(), &existing) == 0) {
        InstallLog::writeLine(QLatin1String("        existing file size: ") + QString::number(qint64(existing.st_size)) +
                              QLatin1String(" bytes."));
        required -= qint64(existing.st_size);
    }
    addRequiredBytes(partition, required);
    InstallLog::writeLine(QLatin1String("        effective required size: ") + QString::number(required) +
                          QLatin1String(" bytes."));
    return true;
}

bool FileChunk::countBytesToProcess(CompositeFile &package, ExtractionContext &context)
{
    Fields fields;
    if (!leadingFields(package, context, fields, Through::InstalledSize))
        return false;
    // Counted whatever the condition says, since install reports the installed size for a file it
    // leaves out.
    addBytesToProcess(fields.installedSize);
    return true;
}

bool FileChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader reader(package, chunkSize);
    Fields fields;
    const bool complete = parse(reader, fields);
    // Without a digest no later field was read either, so there is no destination to put in a log
    // line.
    if (fields.digest.isEmpty())
        return false;
    // Fields that run past the declared body would leave a negative payload length.
    const qint64 payloadSize = complete ? reader.remaining() : -1;
    // A payload of 0 bytes is allowed; -1 stands for fields that could not be read completely. The
    // message then shows the destination as far as it is known, possibly empty.
    if (payloadSize < 0) {
        InstallLog::writeLine(QLatin1String("        Invalid payload length for file: '") + EmmcRoot() +
                              fields.destination + QLatin1Char('\''));
        return false;
    }

    // The payload has to be passed over before the fill, which follows the body. The amount
    // reported is the installed size, not the chunk size, to match countBytesToProcess.
    if (!isConditionSatisfied(fields.attributes.condition)) {
        logConditionNotSatisfied(ConditionalEntry::File, fields.attributes.condition, fields.destination);
        if (!reader.skip(payloadSize))
            return false;
        reportBytes(fields.installedSize);
        skipFill(package, chunkSize);
        return true;
    }

    const QString path = EmmcRoot() + fields.destination;
    InstallLog::writeLine(QLatin1String("    installing '") + path + QLatin1Char('\''));
    // The cache is optional: where the context has one, it answers both questions about the path,
    // otherwise the file system is asked directly.
    LandingCache *landings = context.landings;
    if (hasDotDotComponent(fields.destination) || (landings ? landings->leadsOut(path) : leadsOutOfEmmc(path))) {
        InstallLog::writeLine(QLatin1String("        Invalid destination path for file: '") + path +
                              QLatin1Char('\''));
        return false;
    }
    // Missing parents are not created here, unlike for a directory chunk, so the directory must
    // exist before the file's turn comes.
    if (!(landings ? landings->directoryExists(path) : QFileInfo(QFileInfo(path).absolutePath()).isDir())) {
        InstallLog::writeLine(QLatin1String("        Invalid destination directory for file: '") + path +
                              QLatin1Char('\''));
        return false;
    }

    const char *failure = nullptr;
    // A payload may decode to no more than the size the space check counted.
    const PayloadCheck check = extractCheckedPayload(package, quint32(payloadSize), path, fields.compression(),
                                                     fields.cipher(), fields.digest, qint64(fields.installedSize));
    // The chain stops at the first failure, so attributes are applied only to a file whose digest
    // matched.
    if (check == PayloadCheck::ExtractionFailed)
        failure = "        File extraction failed on file: '";
    else if (check == PayloadCheck::DigestDiffers)
        failure = "        MD5 verify failed on file: '";
    else if (!applyAttributes(path, fields.attributes, isExt3Destination(fields.destination)))
        failure = "        Failure setting attributes on file: '";
    // The file is removed after a failed attribute step too, so that no file with wrong content,
    // owner or mode stays installed under this path.
    if (failure) {
        InstallLog::writeLine(QLatin1String(failure) + path + QLatin1Char('\''));
        QFile::remove(path);
        return false;
    }

    // Comes after the payload is written, because writing would set a new modification time.
    stampDateTime(path, context.dateTimeMode, StampedEntry::File, DateTimeTexts{fields.date, fields.time});

    InstallLog::writeLine(QStringLiteral("    completed successfully."));
    // The extraction read from the package itself and not through the reader, so what is left to
    // pass over is the fill.
    skipFill(package, chunkSize);
    return true;
}
