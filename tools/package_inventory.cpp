#include "tools/package_inventory.h"

#include "installers/dir_chunk.h"
#include "installers/file_chunk.h"
#include "installers/install_attributes.h"
#include "installers/link_chunk.h"
#include "installers/tar_chunk.h"
#include "package/body_reader.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/volume_names.h"
#include "phases/script_chunk.h"
#include "phases/sys_file_chunk.h"
#include "tools/format_names.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Must follow the parsing of the fixed fields, when the package position and the reader's
// remainder both describe what comes after them. With 36 bytes of fields in a body of 100, the
// payload size is 64.
void markPayload(CompositeFile &package, BodyReader &reader, ChunkRecord &record)
{
    record.payloadOffset = package.pos();
    record.payloadSize = reader.remaining();
}

// Sets both flags because the attributes include a condition; scripts and archives go through
// takeCondition and leave hasAttributes alone.
void takeAttributes(const InstallAttributes &attributes, ChunkRecord &record)
{
    record.uid = attributes.uid;
    record.gid = attributes.gid;
    record.mode = attributes.mode;
    record.condition = attributes.condition;
    record.hasCondition = record.hasAttributes = true;
}

void takeCondition(qint16 condition, ChunkRecord &record)
{
    record.condition = condition;
    record.hasCondition = true;
}

bool readHeader(BodyReader &reader, ChunkRecord &record, HeaderRecord &header)
{
    if (header.found)
        return true; // the installer reads the first one only
    // Set before parsing, so a broken first header counts as found but invalid, and a later header
    // chunk cannot take its place.
    header.found = true;
    header.offset = record.offset;
    header.valid = HeaderChunk::parse(reader, header.fields);
    return header.valid;
}

// The fixed fields of one body, read by the installer's own parsers; the
// package is on the body's first byte.
bool readFields(CompositeFile &package, ChunkRecord &record, HeaderRecord &header)
{
    BodyReader reader(package, record.size);
    const int type = int(record.type);
    // Tested ahead of the switch because a predicate decides it, not one constant.
    if (SysFileChunk::isSysFileType(type)) {
        SysFileChunk::Fields fields;
        // Here and in the cases below, the record is filled even when the parse fails; the
        // returned flag tells whether the values can be relied on.
        const bool ok = SysFileChunk::parse(reader, fields);
        record.digest = fields.digest;
        markPayload(package, reader, record);
        record.installedSize = record.payloadSize;
        return ok;
    }
    switch (type) {
    case XML_CHUNK:
        markPayload(package, reader, record);
        return true;
    case HEADER_CHUNK:
        return readHeader(reader, record, header);
    case SCRIPT_CHUNK: {
        ScriptChunk::Fields fields;
        const bool ok = ScriptChunk::parse(reader, fields);
        record.digest = fields.digest;
        takeCondition(fields.condition, record);
        record.name = fields.name;
        markPayload(package, reader, record);
        record.installedSize = record.payloadSize;
        return ok;
    }
    case DIR_CHUNK: {
        DirChunk::Fields fields;
        const bool ok = DirChunk::parse(reader, fields);
        takeAttributes(fields.attributes, record);
        record.name = fields.destination;
        return ok;
    }
    case FILE_CHUNK: {
        FileChunk::Fields fields;
        const bool ok = FileChunk::parse(reader, fields);
        record.digest = fields.digest;
        takeAttributes(fields.attributes, record);
        // Read from the chunk's own field, since a compressed or encrypted payload can differ in
        // size from the installed file.
        record.installedSize = fields.installedSize;
        record.compression = fields.compression();
        record.cipher = fields.cipher();
        record.name = fields.destination;
        record.date = fields.date;
        record.time = fields.time;
        markPayload(package, reader, record);
        return ok;
    }
    case LINK_CHUNK: {
        LinkChunk::Fields fields;
        const bool ok = LinkChunk::parse(reader, fields);
        takeAttributes(fields.attributes, record);
        record.checkTarget = fields.checkTarget;
        record.name = fields.linkPath;
        record.target = fields.target;
        return ok;
    }
    case TAR_CHUNK: {
        TarChunk::Fields fields;
        const bool ok = TarChunk::parse(reader, fields);
        record.digest = fields.digest;
        // This is the size the chunk states, not the length of the archive in the payload.
        record.installedSize = fields.listedSize;
        takeCondition(fields.condition, record);
        record.name = fields.archivePath;
        markPayload(package, reader, record);
        return ok;
    }
    // A type without a case here has no fields to check and counts as valid, so it is listed and
    // not reported as damage.
    default:
        return true;
    }
}

// Names the volume the installer would stop at when later ones exist: it
// takes consecutive numbers only, so everything after a gap is lost.
QString missingVolume(const QString &base, int taken)
{
    const QFileInfo info(base);
    // The name is escaped so that its dots match literally. For the base app.pkg, app.pkg.004
    // matches, while app.pkg.04 has too few digits.
    const QRegularExpression numbered(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.(\\d{3,})")));
    int highest = 0;
    for (const QString &name : info.dir().entryList(QDir::Files)) {
        const QRegularExpressionMatch m = numbered.match(name);
        if (m.hasMatch())
            highest = qMax(highest, m.captured(1).toInt());
    }
    // With volumes 001, 002 and 004, taken is 2 and highest is 4, so the message names volume 3 as
    // missing.
    if (highest <= taken)
        return QString();
    return QStringLiteral("%1 is missing (volumes up to %2 are there; the installer stops at the gap)")
        .arg(volumeName(base, taken + 1), volumeName(base, highest));
}

} // namespace

bool PackageInventory::readAndOpen(const QString &path, CompositeFile &package, QStringList &problems)
{
    if (!read(path)) {
        problems << error;
        return false;
    }
    for (const QString &found : damage())
        problems << path + QStringLiteral(": damaged: ") + found;
    package.setFileName(path);
    if (!package.open(QIODevice::ReadOnly)) {
        problems << path + QStringLiteral(": cannot open the package");
        return false;
    }
    return true;
}

bool PackageInventory::read(const QString &path)
{
    CompositeFile package;
    package.setFileName(path);
    if (package.volumeCount() == 0) {
        // Dropping the last four characters, such as ".002", leaves the base from which the first
        // volume's name is built.
        if (isVolumeName(path))
            error = path + QStringLiteral(": a later volume; give the first one, %1")
                               .arg(volumeName(path.left(path.size() - 4), 1));
        else
            error = path + QStringLiteral(": not a package name (the installer opens \"name.pkg\" or \"name.pkg.001\")");
        return false;
    }
    // Checked before opening, so that the user learns which name to give and does not get the
    // general message below.
    if (!QFileInfo::exists(path) && QFileInfo::exists(volumeName(path, 1))) {
        error = path + QStringLiteral(": no such file; the package is split into volumes: give %1")
                           .arg(volumeName(path, 1));
        return false;
    }
    if (!package.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": cannot open the package (or one of its volumes)");
        return false;
    }
    if (path.endsWith(QLatin1String(".001"), Qt::CaseInsensitive)) {
        // An empty answer means there is no gap, and it also clears an error left by an earlier
        // read.
        error = missingVolume(package.fileName(), package.volumeCount());
        if (!error.isEmpty())
            return false;
    }
    volumes.clear();
    // The first volume keeps the path as the caller gave it; later names are formed from the base
    // name.
    for (int i = 1; i <= package.volumeCount(); ++i)
        volumes.append(i == 1 ? path : volumeName(package.fileName(), i));
    return read(package);
}

bool PackageInventory::read(CompositeFile &package)
{
    chunks.clear();
    header = HeaderRecord();
    trailingBytes = 0;
    totalSize = package.size();
    if (totalSize < PackageLeadInSize || !package.seek(PackageLeadInSize)) {
        error = QStringLiteral("the package is shorter than its 16-byte lead-in");
        return false;
    }
    (void)PackageIntegrity::inspect(package, integrity); // a refusal is kept in the report
    if (!readChunks(package))
        return false;
    // A package whose blocks do not match its table is still described, as its bytes come.
    if (!package.verifyFailure().isEmpty()) {
        if (integrity.refusal.isEmpty())
            integrity.refusal = package.verifyFailure();
        package.verifyWith(nullptr);
        return readChunks(package);
    }
    return true;
}

bool PackageInventory::readChunks(CompositeFile &package)
{
    chunks.clear();
    header = HeaderRecord();
    trailingBytes = 0;
    if (!package.seek(PackageLeadInSize))
        return false;
    for (;;) {
        const qint64 offset = package.pos();
        ChunkRecord record;
        record.offset = offset;
        if (!Chunk::readChunkHeader(package, record.type, record.size)) {
            trailingBytes = totalSize - offset;
            break;
        }
        const qint64 body = offset + ChunkHeaderSize;
        record.complete = body + qint64(record.size) <= totalSize;
        if (!record.complete) {
            chunks.append(record);
            break; // what follows is no longer framed
        }
        record.fieldsValid = readFields(package, record, header);
        chunks.append(record);
        const qint64 next = body + record.size + fillSize(record.size);
        if (!package.seek(qMin(next, totalSize)))
            break;
    }
    return true;
}

// An empty list means that the framing and the fixed fields hold. Payload digests and the
// integrity result have no part in it.
QStringList PackageInventory::damage() const
{
    QStringList reasons;
    if (!header.found)
        reasons << QStringLiteral("no header chunk");
    else if (!header.valid)
        reasons << QStringLiteral("offset %1: the header chunk's fields do not fit its body").arg(header.offset);
    for (const ChunkRecord &c : chunks) {
        // An incomplete body is tested first, since its fields were not read, so a chunk gives one
        // reason at most. Header chunks are left out of the second test because their reason was
        // added above.
        if (!c.complete)
            reasons << QStringLiteral("offset %1: %2: the body of %3 bytes runs past the end of the package")
                           .arg(c.offset)
                           .arg(FormatNames::chunkType(c.type))
                           .arg(c.size);
        else if (!c.fieldsValid && c.type != HEADER_CHUNK)
            reasons << QStringLiteral("offset %1: %2: the fields do not fit the body of %3 bytes")
                           .arg(c.offset)
                           .arg(FormatNames::chunkType(c.type))
                           .arg(c.size);
    }
    // The subtraction gives back the offset where the walk stopped: 1000 bytes with 4 trailing
    // gives 996.
    if (trailingBytes > 0)
        reasons << QStringLiteral("offset %1: the package ends inside a chunk header").arg(totalSize - trailingBytes);
    return reasons;
}
