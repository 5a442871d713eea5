#pragma once

// Chunk bodies for whole-package fixtures, one builder per chunk kind, laid
// out field by field as the installer reads them (integers little-endian).

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"
#include "support/chunk_bodies.h"
#include "support/flac_writer.h"
#include "support/package_writer.h"
#include "support/tar_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <unistd.h>

namespace e2e {

using ::scriptBody;
using ::sysFileBody;
using ::tarBody;
using ::TarMember;

// The 8-byte attribute block of file and directory chunks.
struct Attributes {
    quint16 uid = 0;
    quint16 gid = 0;
    quint16 mode = 0;
    qint16 condition = -1;
};

// Owner ids that a test can check after an install; only root may hand
// files to another user.
inline quint16 testUid() { return ::geteuid() == 0 ? 1234 : quint16(::geteuid()); }
inline quint16 testGid() { return ::geteuid() == 0 ? 567 : quint16(::getegid()); }

inline Attributes ext3(quint16 mode, qint16 condition = -1) { return {testUid(), testGid(), mode, condition}; }
// VFAT keeps only the FAT flags, in the high byte of the mode.
inline Attributes vfat(quint8 fatFlags, qint16 condition = -1) { return {0, 0, quint16(fatFlags << 8), condition}; }

inline BodyBuilder &attributes(BodyBuilder &b, const Attributes &a)
{
    return b.u16(a.uid).u16(a.gid).u16(a.mode).i16(a.condition);
}

inline PackageWriter packageOfType(int type, const HeaderSpec &base = HeaderSpec())
{
    HeaderSpec header = base;
    header.packageTypeCode = quint16(type);
    PackageWriter writer;
    writer.addHeader(header);
    return writer;
}

inline QByteArray shellScript(const QByteArray &commands) { return "#!/bin/sh\n" + commands; }

// A system part (type 2) with the scripts it needs, each ending with 0, and a
// "format.sh" that writes its arguments to `record`, then runs `more`.
inline PackageWriter systemPartRecordingFormat(const QString &record, const QByteArray &more = QByteArray())
{
    PackageWriter w = packageOfType(2);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
    w.addChunk(SCRIPT_CHUNK,
               scriptBody(QStringLiteral("format.sh"), shellScript("echo \"$*\" > " + record.toLatin1() + "\n" + more)));
    return w;
}

// A file chunk payload: the content as the package carries it.
struct Payload {
    quint8 compression = COMPRESSION_NONE;
    quint8 cipher = CIPHER_NONE;
    QByteArray bytes;
};

inline Payload plain(const QByteArray &content) { return {COMPRESSION_NONE, CIPHER_NONE, content}; }

// Records of at most 1 MiB in qCompress form, then the end record.
inline Payload zlibBlocks(const QByteArray &content, int blockSize = 1 << 16)
{
    PackageWriter records;
    for (qsizetype at = 0; at < content.size(); at += blockSize)
        records.addChunk(256, qCompress(content.mid(at, blockSize)));
    records.addChunk(257, QByteArray());
    return {COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE, records.data().mid(16)};
}

// Segments of 65536 plaintext bytes, each CBC-encrypted with its own vector
// under the installer's built-in key.
inline Payload encrypted(const QByteArray &content, quint8 cipherType)
{
    const quint8 *key = KeyProviderDefault::instance().key();
    CBlowFish blowfish(key);
    CDes des(key);
    const CBlockCipher &cipher = cipherType == CIPHER_DES ? static_cast<const CBlockCipher &>(des) : blowfish;
    QByteArray out;
    for (qsizetype at = 0; at < content.size(); at += 65536) {
        const quint8 iv[8] = {quint8(at >> 16), 1, 2, 3, 4, 5, 6, quint8(cipherType)};
        out += cipher.encryptCbc(content.mid(at, 65536), iv);
    }
    return {COMPRESSION_NONE, cipherType, out};
}

// A mono 16-bit FLAC stream whose decoded samples, little-endian, are the
// content (of even length).
inline Payload flac(const QByteArray &content)
{
    const QByteArray stream = monoFlacStream(content);
    if (stream.isEmpty())
        return {};
    return {COMPRESSION_FLAC, CIPHER_NONE, stream};
}

// digest, attributes, installed size, processing byte, destination, date, time, payload
inline QByteArray fileBody(const QString &destination, const QByteArray &content, const Attributes &a,
                           const Payload &payload, const QString &date = QStringLiteral("01/15/2021"),
                           const QString &time = QStringLiteral("08:30"))
{
    BodyBuilder b;
    b.digest(PackageWriter::md5(content));
    attributes(b, a).u32(quint32(content.size())).u8(quint8(payload.cipher << 4 | payload.compression));
    b.cstring(destination).cstring(date).cstring(time);
    return b.bytes(payload.bytes);
}

inline QByteArray fileBody(const QString &destination, const QByteArray &content, const Attributes &a)
{
    return fileBody(destination, content, a, plain(content));
}

// attributes, destination
inline QByteArray dirBody(const QString &destination, const Attributes &a)
{
    BodyBuilder b;
    return attributes(b, a).cstring(destination);
}

// uid, gid, condition, checkTarget, link path, target
inline QByteArray linkBody(const QString &linkPath, const QString &target, qint16 condition = -1,
                           quint8 checkTarget = 1)
{
    return BodyBuilder()
        .u16(testUid())
        .u16(testGid())
        .i16(condition)
        .u8(checkTarget)
        .cstring(linkPath)
        .cstring(target);
}

// A gzip tar archive of the tree, led by its "tar -tv"-style listing
// "./<base>_tart" and its md5sum list "./<base>_md5".
struct TarArchive {
    QByteArray listing;
    QByteArray sums;
    QByteArray data;

    // What the bytes walk counts for it: the two lists and every regular file.
    qint64 countedBytes = 0;

    TarArchive(const QByteArray &base, const QList<TarMember> &tree)
    {
        countedBytes = 0;
        for (const TarMember &m : tree) {
            const QByteArray perms = m.type == 'd' ? "drwxr-xr-x" : m.type == 'l' ? "lrwxrwxrwx" : "-rw-r--r--";
            listing += perms + " root/root " + QByteArray::number(m.type == '-' ? m.content.size() : 0) +
                       " 2020-01-01 12:00 " + m.name + (m.type == 'l' ? " -> " + m.target : QByteArray()) + "\n";
            if (m.type == '-') {
                sums += PackageWriter::md5(m.content).toHex() + "  " + m.name + "\n";
                countedBytes += m.content.size();
            }
        }
        countedBytes += listing.size() + sums.size();
        QList<TarMember> all{{"./" + base + "_tart", listing}, {"./" + base + "_md5", sums}};
        data = makeTar(all + tree, ARCHIVE_FILTER_GZIP);
    }
};

} // namespace e2e
