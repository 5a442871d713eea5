#include "installers/file_chunk.h"

#include "core/constants.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "installers/install_attributes.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

#include <QFile>
#include <QFileInfo>

namespace {

// The fields in front of the destination, the digest skipped.
struct LeadingFields {
    InstallAttributes attributes;
    quint32 installedSize = 0;
    quint8 processing = 0;
    QString destination;
};

bool readAttributesAndSize(BodyReader &reader, LeadingFields &fields)
{
    return InstallAttributes::read(reader, fields.attributes) && reader.readInt(fields.installedSize);
}

bool readProcessingAndDestination(BodyReader &reader, LeadingFields &fields)
{
    return reader.readInt(fields.processing) && reader.readString(fields.destination);
}

// The counting walks read from the start of the body and leave the package
// there again, whatever they managed to read.
bool peekLeadingFields(CompositeFile &package, qint64 bodySize, LeadingFields &fields, bool withDestination)
{
    const qint64 start = package.pos();
    BodyReader reader(package, bodySize);
    bool ok = reader.skip(DigestSize) && readAttributesAndSize(reader, fields);
    if (ok && withDestination)
        ok = readProcessingAndDestination(reader, fields);
    return package.seek(start) && ok;
}

} // namespace

FileChunk::FileChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}

bool FileChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    LeadingFields fields;
    if (!peekLeadingFields(package, context.chunkSize, fields, true))
        return false;
    if (!isConditionSatisfied(fields.attributes.condition))
        return true;
    const PartitionId partition = partitionOfPath(fields.destination);
    if (partition == NO_PARTITION) {
        InstallLog::writeLine(QLatin1String("\t\tunknown destination partition for file ") + fields.destination);
        return false;
    }
    setWriteRequest(partition);
    return true;
}

bool FileChunk::computeRequiredSpace(CompositeFile &package, ExtractionContext &context)
{
    LeadingFields fields;
    if (!peekLeadingFields(package, context.chunkSize, fields, true))
        return false;
    if (!isConditionSatisfied(fields.attributes.condition))
        return true;
    const PartitionId partition = partitionOfPath(fields.destination);
    if (partition == NO_PARTITION)
        return false;

    const QString path = EmmcRoot() + fields.destination;
    InstallLog::writeLine(QLatin1String("    file '") + path + QLatin1String("': required size: ") +
                          QString::number(fields.installedSize) + QLatin1String(" bytes."));
    qint64 required = fields.installedSize;
    const QFileInfo existing(path);
    if (existing.exists()) {
        InstallLog::writeLine(QLatin1String("        existing file size: ") + QString::number(existing.size()) +
                              QLatin1String(" bytes."));
        required -= existing.size();
    }
    addRequiredBytes(partition, required);
    InstallLog::writeLine(QLatin1String("        effective required size: ") + QString::number(required) +
                          QLatin1String(" bytes."));
    return true;
}

bool FileChunk::countBytesToProcess(CompositeFile &package, ExtractionContext &context)
{
    LeadingFields fields;
    if (!peekLeadingFields(package, context.chunkSize, fields, false))
        return false;
    addBytesToProcess(fields.installedSize);
    return true;
}

bool FileChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader reader(package, chunkSize);
    QByteArray digest;
    if (!reader.readDigest(digest))
        return false;

    LeadingFields fields;
    QString date;
    QString time;
    const bool complete = readAttributesAndSize(reader, fields) && readProcessingAndDestination(reader, fields) &&
                          reader.readString(date) && reader.readString(time);
    // Fields that run past the declared body would leave a negative payload length.
    const qint64 payloadSize = complete ? reader.remaining() : -1;
    if (payloadSize < 0) {
        InstallLog::writeLine(QLatin1String("        Invalid payload length for file: '") + EmmcRoot() +
                              fields.destination + QLatin1Char('\''));
        return false;
    }

    if (!isConditionSatisfied(fields.attributes.condition)) {
        InstallLog::writeLine(QLatin1String("        condition [") + QString::number(fields.attributes.condition) +
                              QLatin1String("] not satisfied for file creation: '") + fields.destination +
                              QLatin1String("'."));
        if (!reader.skip(payloadSize))
            return false;
        reportBytes(fields.installedSize);
        skipFill(package, chunkSize);
        return true;
    }

    const QString path = EmmcRoot() + fields.destination;
    InstallLog::writeLine(QLatin1String("    installing '") + path + QLatin1Char('\''));
    if (hasDotDotComponent(fields.destination) || leadsOutOfEmmc(path)) {
        InstallLog::writeLine(QLatin1String("        Invalid destination path for file: '") + path +
                              QLatin1Char('\''));
        return false;
    }
    if (!QFileInfo(QFileInfo(path).absolutePath()).isDir()) {
        InstallLog::writeLine(QLatin1String("        Invalid destination directory for file: '") + path +
                              QLatin1Char('\''));
        return false;
    }

    const char *failure = nullptr;
    if (!extractPayload(package, quint32(payloadSize), path, fields.processing & 0x0f, fields.processing >> 4))
        failure = "        File extraction failed on file: '";
    else if (!verifyFileMd5(digest, path))
        failure = "        MD5 verify failed on file: '";
    else if (!applyAttributes(path, fields.attributes, isExt3Destination(fields.destination)))
        failure = "        Failure setting attributes on file: '";
    if (failure) {
        InstallLog::writeLine(QLatin1String(failure) + path + QLatin1Char('\''));
        QFile::remove(path);
        return false;
    }

    stampDateTime(path, context.dateTimeMode, StampedEntry::File, DateTimeTexts{date, time});

    InstallLog::writeLine(QStringLiteral("    completed successfully."));
    skipFill(package, chunkSize);
    return true;
}
