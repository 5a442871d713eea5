#include "tools/package_inventory.h"

#include "package/body_reader.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "tools/format_names.h"
#include "tools/package_writer.h"

#include <QFileInfo>

namespace {

void readAttributes(BodyReader &reader, ChunkRecord &record, bool &ok)
{
    qint16 condition = -1;
    ok = ok && reader.readInt(record.uid) && reader.readInt(record.gid) && reader.readInt(record.mode)
        && reader.readInt(condition);
    record.condition = condition;
    record.hasCondition = record.hasAttributes = true;
}

void readCondition(BodyReader &reader, ChunkRecord &record, bool &ok)
{
    qint16 condition = -1;
    ok = ok && reader.readInt(condition);
    record.condition = condition;
    record.hasCondition = true;
}

void markPayload(CompositeFile &package, BodyReader &reader, ChunkRecord &record)
{
    record.payloadOffset = package.pos();
    record.payloadSize = reader.remaining();
}

// The fixed fields of one body; the package is on its first byte.
bool readFields(CompositeFile &package, ChunkRecord &record, HeaderRecord &header)
{
    BodyReader reader(package, record.size);
    bool ok = true;
    const int type = int(record.type);
    if (FormatNames::isSysFileType(type)) {
        ok = reader.readDigest(record.digest);
        markPayload(package, reader, record);
        record.installedSize = record.payloadSize;
        return ok;
    }
    switch (type) {
    case XML_CHUNK:
        markPayload(package, reader, record);
        return true;
    case HEADER_CHUNK: {
        if (header.found)
            return true; // the installer reads the first one only
        header.found = true;
        header.offset = record.offset;
        quint8 v[6] = {};
        quint16 reserved = 0;
        quint16 packageType = 0;
        quint16 compatCount = 0;
        for (quint8 &byte : v)
            ok = ok && reader.readInt(byte);
        ok = ok && reader.readInt(reserved) && reader.readInt(packageType) && reader.readInt(compatCount);
        header.launcherMajor = v[0];
        header.launcherMinor = v[1];
        header.installerMajor = v[2];
        header.installerMinor = v[3];
        header.flags = v[4];
        header.legacyIdCount = v[5];
        header.packageType = packageType;
        for (int i = 0; ok && i < compatCount; ++i) {
            HeaderRecord::Compat compat;
            QByteArray customization;
            ok = reader.readInt(compat.machineId) && reader.readBytes(customization, 4);
            // Bounded by what was read: a cut body leaves fewer than 4 bytes.
            compat.customization = QString::fromLatin1(
                customization.constData(), int(qstrnlen(customization.constData(), size_t(customization.size()))));
            header.compat.append(compat);
        }
        for (int i = 0; ok && i < 6; ++i) {
            QString text;
            ok = reader.readString(text);
            header.texts.append(text);
        }
        header.valid = ok;
        return ok;
    }
    case SCRIPT_CHUNK:
        ok = reader.readDigest(record.digest);
        readCondition(reader, record, ok);
        ok = ok && reader.readString(record.name);
        markPayload(package, reader, record);
        record.installedSize = record.payloadSize;
        return ok;
    case DIR_CHUNK:
        readAttributes(reader, record, ok);
        return ok && reader.readString(record.name);
    case FILE_CHUNK: {
        quint32 installed = 0;
        quint8 processing = 0;
        ok = reader.readDigest(record.digest);
        readAttributes(reader, record, ok);
        ok = ok && reader.readInt(installed) && reader.readInt(processing) && reader.readString(record.name)
            && reader.readString(record.date) && reader.readString(record.time);
        record.installedSize = installed;
        record.compression = processing & 0x0f;
        record.cipher = processing >> 4;
        markPayload(package, reader, record);
        return ok;
    }
    case LINK_CHUNK:
        ok = reader.readInt(record.uid) && reader.readInt(record.gid);
        readCondition(reader, record, ok);
        ok = ok && reader.readInt(record.checkTarget) && reader.readString(record.name)
            && reader.readString(record.target);
        record.mode = 0xFFFF;
        record.hasAttributes = true;
        return ok;
    case TAR_CHUNK: {
        quint32 listed = 0;
        ok = reader.readDigest(record.digest) && reader.readInt(listed);
        readCondition(reader, record, ok);
        ok = ok && reader.readString(record.name);
        record.installedSize = listed;
        markPayload(package, reader, record);
        return ok;
    }
    default:
        return true;
    }
}

} // namespace

bool PackageInventory::read(const QString &path)
{
    CompositeFile package;
    package.setFileName(path);
    if (package.volumeCount() == 0) {
        error = path + QStringLiteral(": not a package name (the installer opens \"name.pkg\" or \"name.pkg.001\")");
        return false;
    }
    if (!package.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": cannot open the package (or one of its volumes)");
        return false;
    }
    volumes.clear();
    for (int i = 1; i <= package.volumeCount(); ++i)
        volumes.append(i == 1 ? path : PackageWriter::volumeName(package.fileName(), i));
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
