#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Builds package files in memory, framed as package/chunk_framing.h lays
// out (lead-in, then chunks of header, body and fill). Free of any test
// framework so that a packaging tool can use it too.

// Lays out one chunk body field by field (integers little-endian).
class BodyBuilder
{
public:
    BodyBuilder &u8(quint8 v);
    BodyBuilder &u16(quint16 v);
    BodyBuilder &u32(quint32 v);
    BodyBuilder &u64(quint64 v);
    BodyBuilder &i16(qint16 v);
    BodyBuilder &i32(qint32 v);
    // Latin-1 characters then a NUL byte.
    BodyBuilder &cstring(const QString &text);
    // Exactly 16 bytes: shorter input is padded with zeros, longer cut.
    BodyBuilder &digest(const QByteArray &md5);
    BodyBuilder &bytes(const QByteArray &data);

    const QByteArray &data() const { return body; }
    qint64 size() const { return body.size(); }
    operator const QByteArray &() const { return body; }

private:
    QByteArray body;
};

struct CompatEntry {
    quint32 machineId = 0;
    QByteArray customization; // at most 3 characters; "###" = any
};

// The header chunk (type 1). The defaults make a package this installer accepts.
struct HeaderSpec {
    quint8 launcherLibMajor = 3;
    quint8 launcherLibMinor = 17;
    quint8 installerLibMajor = 7;
    quint8 installerLibMinor = 10;
    quint8 headerFlags = 0;
    quint8 legacyIdCount = 0;
    quint16 packageTypeCode = 0;
    QList<CompatEntry> compatTable;
    // Texts 0 to 5; text 2 is the creation date "MM/dd/yyyy", text 3 the time "hh:mm".
    QStringList texts{QStringLiteral("package"), QStringLiteral("1.0"), QStringLiteral("01/02/2020"),
                      QStringLiteral("12:34"), QString(), QString()};

    // Sets compatCount to this value instead of compatTable.size() (for malformed headers).
    int compatCountOverride = -1;

    QByteArray body() const;
};

class PackageWriter
{
public:
    PackageWriter(); // starts with the 16-byte lead-in of zeros

    // A chunk whose declared size is the body's size.
    PackageWriter &addChunk(quint32 type, const QByteArray &body);
    // A chunk header declaring `declaredSize`, followed by `body` as given and
    // fill for the declared size (no fill when `withFill` is false).
    PackageWriter &addChunkDeclaring(quint32 type, quint32 declaredSize, const QByteArray &body,
                                     bool withFill = true);
    PackageWriter &addHeader(const HeaderSpec &header = HeaderSpec());
    // Bytes without any framing (for example a truncated chunk at the end).
    PackageWriter &addRaw(const QByteArray &bytes);

    const QByteArray &data() const { return package; }
    qint64 size() const { return package.size(); }
    // Offset at which the next chunk will start.
    qint64 offset() const { return package.size(); }

    bool writeTo(const QString &path) const;
    // Splits the package into basePath + ".001", ".002", ... of volumeSize bytes
    // each (the last one shorter) and returns the volume paths, or {} on failure.
    QStringList writeVolumes(const QString &basePath, qint64 volumeSize) const;

    static QByteArray md5(const QByteArray &data);

private:
    QByteArray package;
};
