#include "package/header_chunk.h"

#include "package/body_reader.h"
#include "package/composite_file.h"

#include <cstring>

namespace {

int g_packageTypeCode = 0;
QString g_headerTexts[HeaderTextCount];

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

QString HeaderChunk::installerVersionText() const
{
    return QString::number(installerMajor) + QLatin1Char('.') + QString::number(installerMinor);
}

bool HeaderChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader body(package, chunkSize);

    quint8 reserved[2];
    quint16 compat = 0;
    if (!body.readInt(launcherMajor) || !body.readInt(launcherMinor) || !body.readInt(installerMajor) ||
        !body.readInt(installerMinor) || !body.readInt(flags) || !body.readInt(legacyIds) ||
        !body.readInt(reserved[0]) || !body.readInt(reserved[1]) || !body.readInt(typeCode) ||
        !body.readInt(compat))
        return false;
    setPackageTypeCode(typeCode);

    compatTable.clear();
    if (compat * CompatEntrySize > body.remaining())
        return false;
    compatTable.resize(compat);
    for (CompatEntry &entry : compatTable) {
        QByteArray customization;
        if (!body.readInt(entry.machineId) || !body.readBytes(customization, sizeof entry.customization))
            return false;
        std::memcpy(entry.customization, customization.constData(), sizeof entry.customization);
        entry.customization[sizeof entry.customization - 1] = '\0';
    }

    for (int i = 0; i < HeaderTextCount; ++i) {
        QString text;
        if (!body.readString(text))
            return false;
        setHeaderText(i, text);
    }

    // Bytes after the six texts belong to no field.
    if (!body.skip(body.remaining()))
        return false;
    skipFill(package, chunkSize);
    return true;
}
