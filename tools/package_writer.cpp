/*
 * Assembles a package as one growing byte array and writes it out whole or cut into volumes. A
 * BodyBuilder lays out the fields of a chunk body, HeaderSpec uses one to make the header body,
 * and PackageWriter frames such bodies and appends them. Chunks land in the order of the calls,
 * right after the lead-in that the constructor puts there, and nothing reaches the disk before
 * writeTo() or writeVolumes().
 */
#include "tools/package_writer.h"

#include "package/chunk_framing.h"
#include "package/volume_names.h"

#include <QCryptographicHash>
#include <QFile>

#include <type_traits>

namespace {

template <typename T>
void appendLittleEndian(QByteArray &out, T value)
{
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type makes the shifts well defined for negative values: i16(-2)
    // becomes 0xfffe and is stored as fe ff.
    const U v = U(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

bool writeFile(const QString &path, const char *data, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data, size) == size;
}

} // namespace

BodyBuilder &BodyBuilder::u8(quint8 v) { appendLittleEndian(body, v); return *this; }
BodyBuilder &BodyBuilder::u16(quint16 v) { appendLittleEndian(body, v); return *this; }
BodyBuilder &BodyBuilder::u32(quint32 v) { appendLittleEndian(body, v); return *this; }
BodyBuilder &BodyBuilder::u64(quint64 v) { appendLittleEndian(body, v); return *this; }
BodyBuilder &BodyBuilder::i16(qint16 v) { appendLittleEndian(body, v); return *this; }
BodyBuilder &BodyBuilder::i32(qint32 v) { appendLittleEndian(body, v); return *this; }

BodyBuilder &BodyBuilder::cstring(const QString &text)
{
    body.append(text.toLatin1());
    body.append('\0');
    return *this;
}

BodyBuilder &BodyBuilder::digest(const QByteArray &md5)
{
    // left() caps the length at 16, so the padding count below cannot go negative.
    QByteArray d = md5.left(16);
    d.append(QByteArray(16 - d.size(), '\0'));
    body.append(d);
    return *this;
}

BodyBuilder &BodyBuilder::bytes(const QByteArray &data)
{
    body.append(data);
    return *this;
}

QByteArray HeaderSpec::body() const
{
    BodyBuilder b;
    b.u8(launcherLibMajor).u8(launcherLibMinor).u8(installerLibMajor).u8(installerLibMinor);
    b.u8(headerFlags).u8(legacyIdCount).u16(0);
    b.u16(packageTypeCode);
    // An override changes only the count field; the loop below still writes the entries that
    // compatTable really holds.
    b.u16(compatCountOverride >= 0 ? quint16(compatCountOverride) : quint16(compatTable.size()));
    for (const CompatEntry &e : compatTable) {
        // Cutting to 3 before filling up to 4 guarantees a closing NUL: "AB" is stored as 41 42 00
        // 00.
        QByteArray c = e.customization.left(3);
        c.append(QByteArray(4 - c.size(), '\0'));
        b.u32(e.machineId).bytes(c);
    }
    // Six strings are written whatever texts holds: a missing one becomes a lone NUL, and those
    // past the sixth are left out.
    for (int i = 0; i < 6; ++i)
        b.cstring(i < texts.size() ? texts.at(i) : QString());
    return b.data();
}

PackageWriter::PackageWriter() : package(leadInBytes()) {}

PackageWriter &PackageWriter::addChunk(quint32 type, const QByteArray &body)
{
    return addChunkDeclaring(type, quint32(body.size()), body);
}

PackageWriter &PackageWriter::addChunkDeclaring(quint32 type, quint32 declaredSize, const QByteArray &body,
                                                bool withFill)
{
    package.append(encodeChunkHeader(type, declaredSize));
    package.append(body);
    // The fill is computed from the declared size, not from the body's length, so the two may
    // disagree on purpose.
    if (withFill)
        package.append(fillBytes(declaredSize));
    return *this;
}

PackageWriter &PackageWriter::addHeader(const HeaderSpec &header)
{
    return addChunk(1, header.body());
}

PackageWriter &PackageWriter::addRaw(const QByteArray &bytes)
{
    package.append(bytes);
    return *this;
}

bool PackageWriter::writeTo(const QString &path) const
{
    return writeFile(path, package.constData(), package.size());
}

QStringList PackageWriter::writeVolumes(const QString &basePath, qint64 volumeSize) const
{
    QStringList paths;
    // With a size of zero the loop below would never advance.
    if (volumeSize <= 0)
        return paths;
    qint64 at = 0;
    int number = 1;
    do {
        // The last volume takes what is left: 40 bytes in volumes of 16 give 16, 16 and 8.
        const qint64 n = qMin(volumeSize, qint64(package.size()) - at);
        const QString path = volumeName(basePath, number++);
        // Volumes already written stay on disk, though the empty list no longer names them.
        if (!writeFile(path, package.constData() + at, n))
            return {};
        paths.append(path);
        at += n;
    } while (at < package.size());
    return paths;
}

QByteArray PackageWriter::md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}
