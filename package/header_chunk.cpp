/*
 * Reads the body of a package's header chunk and publishes part of it to the whole program.
 * install() passes the body to parse(), which fills a Fields value in stored order, then copies
 * the type code and the texts into file-level variables reached through the free functions at the
 * top. Those variables hold a single set of values, so a later header chunk overwrites what an
 * earlier one left.
 */
#include "package/header_chunk.h"

#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/constants.h"

#include <cstring>

namespace {

int g_packageTypeCode = 0;
QString g_headerTexts[HeaderTextCount];

// Stored size of one table entry: a 4-byte machineId and 4 customization bytes.
constexpr qint64 CompatEntrySize = 8;

} // namespace

int packageTypeCode() { return g_packageTypeCode; }

QString headerText(int index)
{
    return (index >= 0 && index < HeaderTextCount) ? g_headerTexts[index] : QString();
}

void setPackageTypeCode(int code) { g_packageTypeCode = code; }

void setHeaderText(int index, const QString &text)
{
    if (index >= 0 && index < HeaderTextCount)
        g_headerTexts[index] = text;
}

HeaderChunk::HeaderChunk() : Chunk(HEADER_CHUNK) {}

HeaderChunk::~HeaderChunk() = default;

bool isCompatibleInstallerLib(int installerLibMajor) { return installerLibMajor == InstallerPkgLibMajor; }

QString HeaderChunk::Fields::installerVersionText() const
{
    return QString::number(installerMajor) + QLatin1Char('.') + QString::number(installerMinor);
}

bool HeaderChunk::parse(BodyReader &body, Fields &out)
{
    // The reserved bytes are read only to keep the later fields in step. The reads up to compat
    // take 6 + 2 + 2 + 2 = 12 bytes, which must stay equal to FixedFieldsSize.
    quint8 reserved[2];
    quint16 compat = 0;
    if (!body.readInt(out.launcherMajor) || !body.readInt(out.launcherMinor) || !body.readInt(out.installerMajor) ||
        !body.readInt(out.installerMinor) || !body.readInt(out.flags) || !body.readInt(out.legacyIds) ||
        !body.readInt(reserved[0]) || !body.readInt(reserved[1]) || !body.readInt(out.typeCode) ||
        !body.readInt(compat))
        return false;

    out.compatTable.clear();
    // Tested before the resize, so the count cannot allocate more entries than the body holds: 3
    // entries need 24 bytes and fail when 20 are left.
    if (compat * CompatEntrySize > body.remaining())
        return false;
    out.compatTable.resize(compat);
    for (CompatEntry &entry : out.compatTable) {
        QByteArray customization;
        if (!body.readInt(entry.machineId) || !body.readBytes(customization, sizeof entry.customization))
            return false;
        std::memcpy(entry.customization, customization.constData(), sizeof entry.customization);
        // Forces the terminator, so stored bytes ABCD become "ABC".
        entry.customization[sizeof entry.customization - 1] = '\0';
    }

    out.texts.clear();
    for (int i = 0; i < HeaderTextCount; ++i) {
        QString text;
        if (!body.readString(text))
            return false;
        out.texts.append(text);
    }
    return true;
}

bool HeaderChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader body(package, chunkSize);

    read = Fields();
    const bool parsed = parse(body, read);
    // The package type counts once the fixed fields are read, even when a later field fails.
    if (body.consumed(chunkSize) >= FixedFieldsSize)
        setPackageTypeCode(read.typeCode);
    // Runs before a failed parse is reported: if the third text cannot be read, texts 0 and 1 are
    // still published and 2 to 5 keep their earlier values.
    for (int i = 0; i < read.texts.size(); ++i)
        setHeaderText(i, read.texts.at(i));
    if (!parsed)
        return false;

    // Bytes after the six texts belong to no field.
    if (!body.skip(body.remaining()))
        return false;
    skipFill(package, chunkSize);
    return true;
}
