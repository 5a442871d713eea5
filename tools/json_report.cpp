/*
 * Builds the JSON documents of the tool from an already read inventory and the verifier that went
 * over the same package. The entry points at the end return one indented document each: list and
 * verify share document(), which fills the root object from one helper per section, and verify
 * then adds the findings and the verdict to that root. Chunk data comes from the records in
 * memory, but the package hashes are made by reading the volumes again during the call. Sizes and
 * offsets are stored as double, which is exact for whole numbers up to 2^53. A value that does not
 * exist becomes null or its key is left out.
 */
#include "tools/json_report.h"

#include "core/constants.h"
#include "core/partition_table.h"
#include "installers/install_attributes.h"
#include "package/chunk.h"
#include "package/package_type.h"
#include "phases/sys_file_chunk.h"
#include "tools/format_names.h"
#include "tools/install_rules.h"
#include "tools/package_inventory.h"
#include "tools/package_verifier.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The parts are joined as whole numbers, not as a decimal fraction: 2 and 10 give "2.10", which is
// later than "2.9".
QString version(int major, int minor) { return QStringLiteral("%1.%2").arg(major).arg(minor); }

// Empty bytes give null instead of "", so a reader can tell a digest that was not made from one
// that was. The digits are lower case: 0x0A 0xFF gives "0aff".
QJsonValue hex(const QByteArray &bytes) { return bytes.isEmpty() ? QJsonValue() : QString::fromLatin1(bytes.toHex()); }

// A null QString and an empty one both count as empty here, so both become null.
QJsonValue orNull(const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

// Codes other than these three still show in the document, because headerObject() writes the
// number beside the name.
QString packageTypeName(int type)
{
    switch (type) {
    case BOOT_AND_SERVICE_PACKAGE:
        return QStringLiteral("boot-and-service");
    case SYSTEM_PACKAGE:
        return QStringLiteral("system");
    case FULL_PACKAGE:
        return QStringLiteral("full");
    default:
        return QStringLiteral("unknown");
    }
}

// The order matters: system files are tested first so that they share one kind; their individual
// type name is in the "type" field of chunkObject().
QString kindOf(quint32 type)
{
    if (SysFileChunk::isSysFileType(int(type)))
        return QStringLiteral("system-file");
    // The signature type is compared by itself, so it is recognised whether or not its code lies
    // below the count.
    if (type < CHUNK_TYPE_COUNT || type == SIGNATURE_CHUNK)
        return FormatNames::chunkType(type);
    return QStringLiteral("unknown");
}

// Where the entry lands on the instrument; null where nothing is written
// (scripts run from a scratch directory, the update launcher's own files).
QJsonValue destinationOf(const ChunkRecord &c)
{
    // The launcher's own files have an empty destination, which orNull() turns into null.
    if (SysFileChunk::isSysFileType(int(c.type)))
        return orNull(InstallRules::systemFileDestination(c.type));
    if (c.type == DIR_CHUNK || c.type == FILE_CHUNK || c.type == LINK_CHUNK)
        return c.name;
    // A tar entry's name is the archive path, and its destination is the directory part:
    // "/rootfs/opt/a.tar" has its last slash at index 11 and gives "/rootfs/opt". For an archive
    // directly under the root, such as "/a.tar", the index is 0 and qMax keeps one character, the
    // "/" itself.
    if (c.type == TAR_CHUNK)
        return c.name.left(qMax(1, int(c.name.lastIndexOf(QLatin1Char('/')))));
    return QJsonValue();
}

QJsonArray fatAttributes(quint8 flags)
{
    QJsonArray names;
    // Skipping empty parts keeps an empty flag text from becoming an array with one empty name in
    // it.
    for (const QString &name : FormatNames::fatFlags(flags).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        names.append(name);
    return names;
}

// The volumes one after the other, each hashed alone and into the whole.
QJsonObject packageObject(const QStringList &volumes)
{
    QCryptographicHash whole(QCryptographicHash::Sha256);
    QJsonArray list;
    qint64 total = 0;
    for (const QString &path : volumes) {
        QFile file(path);
        QCryptographicHash one(QCryptographicHash::Sha256);
        // A volume that does not open adds no bytes to either hash but keeps its place in the
        // list, so the list matches the volumes passed in.
        if (file.open(QIODevice::ReadOnly)) {
            // Reading 1 MiB at a time keeps memory use small for large packages. A volume of 2.5
            // MiB takes three reads with data, and the empty fourth one ends the loop.
            for (QByteArray block = file.read(1 << 20); !block.isEmpty(); block = file.read(1 << 20)) {
                one.addData(block);
                whole.addData(block);
            }
        }
        total += file.size();
        list.append(QJsonObject{{QStringLiteral("path"), path},
                                {QStringLiteral("size"), double(file.size())},
                                {QStringLiteral("sha256"), hex(one.result())}});
    }
    // value(0) gives an empty string for an empty list, which unreadable() passes when there is no
    // file; it then puts the path in itself.
    return QJsonObject{{QStringLiteral("path"), volumes.value(0)},
                       {QStringLiteral("size"), double(total)},
                       {QStringLiteral("sha256"), hex(whole.result())},
                       {QStringLiteral("volumes"), list}};
}

// Null when no header was found; a header that was found but is not valid is still written out,
// with "valid" false.
QJsonValue headerObject(const HeaderRecord &h)
{
    if (!h.found)
        return QJsonValue();
    QJsonArray compat;
    const HeaderChunk::Fields &f = h.fields;
    for (const HeaderChunk::CompatEntry &c : f.compatTable)
        compat.append(QJsonObject{{QStringLiteral("machine"), double(c.machineId)},
                                  {QStringLiteral("customization"), QString::fromLatin1(c.customization)}});
    // Texts 2 and 3 are the creation date and time. value() yields an empty string if the list is
    // short, so a missing date parses as invalid and "created" becomes null. "03/09/2021" with
    // "14:05" gives "2021-03-09T14:05:00"; the texts as stored remain in "texts".
    const QDateTime created(QDate::fromString(f.texts.value(2), QStringLiteral("MM/dd/yyyy")),
                            QTime::fromString(f.texts.value(3), QStringLiteral("hh:mm")));
    return QJsonObject{
        {QStringLiteral("offset"), double(h.offset)},
        {QStringLiteral("valid"), h.valid},
        {QStringLiteral("description"), f.texts.value(0)},
        {QStringLiteral("version"), f.texts.value(1)},
        {QStringLiteral("created"), created.isValid() ? QJsonValue(created.toString(Qt::ISODate)) : QJsonValue()},
        {QStringLiteral("texts"), QJsonArray::fromStringList(f.texts)},
        {QStringLiteral("packageType"), int(f.typeCode)},
        {QStringLiteral("packageTypeName"), packageTypeName(f.typeCode)},
        {QStringLiteral("launcherLib"), version(f.launcherMajor, f.launcherMinor)},
        {QStringLiteral("installerLib"), version(f.installerMajor, f.installerMinor)},
        {QStringLiteral("headerFlags"), int(f.flags)},
        {QStringLiteral("boardRevision"), f.maxBoardRevision()},
        {QStringLiteral("legacyIdCount"), int(f.legacyIds)},
        {QStringLiteral("compatibility"), compat},
    };
}

// The integrity chunk: what it records and which bytes its digest covers.
QJsonValue integrityObject(const IntegrityReport &r, bool checked, qint64 total)
{
    if (!r.hasChunk)
        return QJsonValue();
    // A refusal is written first because it may be all there is to say: the fields below need a
    // known chunk position.
    QJsonObject o{{QStringLiteral("error"), orNull(r.refusal)}};
    if (r.chunkOffset >= 0 && r.chunkLength > 0) {
        const qint64 end = r.chunkOffset + r.chunkLength;
        o[QStringLiteral("offset")] = double(r.chunkOffset);
        o[QStringLiteral("length")] = double(r.chunkLength);
        o[QStringLiteral("recordedLength")] = double(r.recordedLength);
        o[QStringLiteral("coveredLength")] = double(r.coveredLength);
        // The digest covers what lies before and after the chunk, not the chunk itself. A chunk at
        // 1000 of length 200 in a package of 5000 bytes gives the ranges 0 with length 1000 and
        // 1200 with length 3800. qMax keeps the second length from going negative when the chunk
        // reaches past the end.
        o[QStringLiteral("covers")] = QJsonArray{
            QJsonObject{{QStringLiteral("offset"), 0}, {QStringLiteral("length"), double(r.chunkOffset)}},
            QJsonObject{{QStringLiteral("offset"), double(end)}, {QStringLiteral("length"), double(qMax<qint64>(0, total - end))}}};
        o[QStringLiteral("sha256")] = hex(r.sha256);
        o[QStringLiteral("formatVersion")] = double(r.formatVersion);
        // Without a block size there are no blocks to count, so both keys are left out.
        if (r.blockSize > 0) {
            o[QStringLiteral("blockSize")] = double(r.blockSize);
            o[QStringLiteral("blockCount")] = double(r.blockCount);
        }
        o[QStringLiteral("signed")] = r.isSigned();
        o[QStringLiteral("signer")] = orNull(r.signer);
    }
    // The list document has no "passed" key at all, so that an unchecked package does not look
    // like one that passed nothing.
    if (checked)
        o[QStringLiteral("passed")] = QJsonArray::fromStringList(r.passed);
    return o;
}

// The first seven keys are there for every chunk; later ones appear when they apply, so a reader
// has to test for their presence. An empty sha256 means the verifier has none for this chunk.
QJsonObject chunkObject(const ChunkRecord &c, const QByteArray &sha256)
{
    QJsonObject o{{QStringLiteral("offset"), double(c.offset)},
                  {QStringLiteral("type"), FormatNames::chunkType(c.type)},
                  {QStringLiteral("typeCode"), double(c.type)},
                  {QStringLiteral("kind"), kindOf(c.type)},
                  {QStringLiteral("size"), double(c.size)},
                  {QStringLiteral("complete"), c.complete},
                  {QStringLiteral("fieldsValid"), c.fieldsValid}};
    // Past this point the fields of the record are used, and those of a cut off or malformed chunk
    // cannot be relied on.
    if (!c.complete || !c.fieldsValid)
        return o;
    // The range test depends on the order of the chunk type codes: the types meant here must stay
    // between SCRIPT_CHUNK and TAR_CHUNK. A script gets the key too, with null as its value.
    if (SysFileChunk::isSysFileType(int(c.type)) || (c.type >= SCRIPT_CHUNK && c.type <= TAR_CHUNK))
        o[QStringLiteral("destination")] = destinationOf(c);
    if (!c.name.isEmpty())
        o[QStringLiteral("name")] = c.name;
    if (c.hasCondition)
        o[QStringLiteral("condition")] = c.condition;
    if (c.hasAttributes) {
        o[QStringLiteral("uid")] = c.uid;
        o[QStringLiteral("gid")] = c.gid;
        o[QStringLiteral("rawMode")] = c.mode;
        // One stored number has two meanings: permission bits on ext3, FAT flags elsewhere. The
        // destination decides which reading is used, and "rawMode" keeps the number itself.
        InstallAttributes attributes;
        attributes.mode = c.mode;
        // The value that leaves the mode alone has to be tested before the mask, which would turn
        // it into ordinary looking permission bits. The rest is written as four octal digits: a
        // stored 0100644 becomes "0644".
        if (!isExt3Destination(c.name))
            o[QStringLiteral("fatAttributes")] = fatAttributes(attributes.fatFlags());
        else if (c.mode == InstallAttributes::ModeUnchanged)
            o[QStringLiteral("mode")] = QStringLiteral("keep");
        else
            o[QStringLiteral("mode")] = QStringLiteral("%1").arg(c.mode & 07777, 4, 8, QLatin1Char('0'));
    }
    if (c.type == LINK_CHUNK) {
        o[QStringLiteral("target")] = c.target;
        o[QStringLiteral("checkTarget")] = c.checkTarget == 1;
    }
    if (c.type == FILE_CHUNK) {
        o[QStringLiteral("compression")] = FormatNames::compression(c.compression);
        o[QStringLiteral("cipher")] = FormatNames::cipher(c.cipher);
        o[QStringLiteral("date")] = c.date;
        o[QStringLiteral("time")] = c.time;
    }
    // A negative size means unknown and drops the key, while 0 is a real size and is written.
    if (c.installedSize >= 0)
        o[QStringLiteral("installedSize")] = double(c.installedSize);
    // The MD5 is the one in the record, the SHA-256 the one supplied by the verifier; the latter
    // is null if the verifier has no entry for this chunk.
    if (!c.digest.isEmpty()) {
        o[QStringLiteral("md5")] = hex(c.digest);
        o[QStringLiteral("sha256")] = hex(sha256);
    }
    if (c.payloadOffset >= 0) {
        o[QStringLiteral("payloadOffset")] = double(c.payloadOffset);
        o[QStringLiteral("payloadSize")] = double(c.payloadSize);
    }
    return o;
}

QJsonObject toolObject()
{
    return QJsonObject{{QStringLiteral("name"), QStringLiteral("vex-pkg-tool")},
                       {QStringLiteral("version"), QLatin1String(AppVersion)}};
}

// Both verify and list need a verifier, since the content hashes come from it; `checked` selects
// the integrity report and whether its passed checks are shown.
QJsonObject document(const PackageInventory &inventory, const PackageVerifier &verifier, bool checked)
{
    QJsonArray chunks;
    // Inventory and verifier are matched by index, so both must describe the same package. value()
    // returns empty bytes for an index without a hash.
    for (int i = 0; i < inventory.chunks.size(); ++i)
        chunks.append(chunkObject(inventory.chunks.at(i), verifier.contentSha256().value(i)));
    const IntegrityReport &integrity = checked ? verifier.integrityReport() : inventory.integrity;
    return QJsonObject{
        {QStringLiteral("schema"), JsonReport::Schema},
        {QStringLiteral("tool"), toolObject()},
        {QStringLiteral("package"), packageObject(inventory.volumes)},
        {QStringLiteral("header"), headerObject(inventory.header)},
        {QStringLiteral("integrity"), integrityObject(integrity, checked, inventory.totalSize)},
        {QStringLiteral("chunks"), chunks},
        {QStringLiteral("trailingBytes"), double(inventory.trailingBytes)},
        {QStringLiteral("damage"), QJsonArray::fromStringList(inventory.damage())},
    };
}

// Extends the root in place, so it has to run after the root has been assembled.
void addFindings(QJsonObject &root, const PackageInventory &inventory, const PackageVerifier &verifier, bool accepted)
{
    QJsonArray findings;
    int errors = 0;
    for (const PackageVerifier::Finding &f : verifier.findings()) {
        errors += f.error ? 1 : 0;
        // A finding about the package as a whole has no valid chunk index, and its chunk fields
        // become null. The upper bound matters too: unreadable() passes an empty inventory, where
        // no index is valid.
        const ChunkRecord *c = f.chunk >= 0 && f.chunk < inventory.chunks.size() ? &inventory.chunks.at(f.chunk) : nullptr;
        findings.append(QJsonObject{
            {QStringLiteral("severity"), f.error ? QStringLiteral("error") : QStringLiteral("warning")},
            {QStringLiteral("chunk"), c ? QJsonValue(f.chunk) : QJsonValue()},
            {QStringLiteral("offset"), c ? QJsonValue(double(c->offset)) : QJsonValue()},
            {QStringLiteral("type"), c ? QJsonValue(FormatNames::chunkType(c->type)) : QJsonValue()},
            {QStringLiteral("name"), c ? orNull(c->name) : QJsonValue()},
            {QStringLiteral("message"), f.text},
        });
    }
    root[QStringLiteral("accepted")] = accepted;
    root[QStringLiteral("chunksChecked")] = verifier.chunksChecked();
    root[QStringLiteral("errors")] = errors;
    // Whatever is not an error is a warning: five findings with two errors leave three warnings.
    root[QStringLiteral("warnings")] = int(findings.size()) - errors;
    root[QStringLiteral("findings")] = findings;
}

} // namespace

namespace JsonReport {

// The verifier is used for the content hashes here; its findings do not appear in this document.
QByteArray list(const PackageInventory &inventory, const PackageVerifier &verifier)
{
    return QJsonDocument(document(inventory, verifier, false)).toJson(QJsonDocument::Indented);
}

// `accepted` is the caller's verdict and is written as given, not worked out from the number of
// errors.
QByteArray verify(const PackageInventory &inventory, const PackageVerifier &verifier, bool accepted)
{
    QJsonObject root = document(inventory, verifier, true);
    addFindings(root, inventory, verifier, accepted);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QByteArray unreadable(const QString &path, const QString &reason, const PackageVerifier *verifier)
{
    // What there is of it: a file under that name, or nothing.
    QJsonObject package = packageObject(QFileInfo(path).isFile() ? QStringList{path} : QStringList());
    package[QStringLiteral("path")] = path;
    // The sections have the keys that document() writes, with null or empty values, so a reader
    // can use the same code for both and test "readable".
    QJsonObject root{
        {QStringLiteral("schema"), JsonReport::Schema},
        {QStringLiteral("tool"), toolObject()},
        {QStringLiteral("readable"), false},
        {QStringLiteral("package"), package},
        {QStringLiteral("header"), QJsonValue()},
        {QStringLiteral("integrity"), QJsonValue()},
        {QStringLiteral("chunks"), QJsonArray()},
        {QStringLiteral("trailingBytes"), 0},
        {QStringLiteral("damage"), QJsonArray{reason}},
    };
    // Without a verifier, as for list, the verdict and the findings are absent rather than empty.
    if (verifier)
        addFindings(root, PackageInventory(), *verifier, false);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace JsonReport
