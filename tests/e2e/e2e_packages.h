#pragma once

// Chunk bodies for whole-package fixtures, one builder per chunk kind, laid
// out field by field as the installer reads them (integers little-endian).

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"
#include "support/package_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <FLAC++/encoder.h>
#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <utility>

namespace e2e {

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

// digest, condition, name, content
inline QByteArray scriptBody(const QString &name, const QByteArray &content, qint16 condition = -1)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).i16(condition).cstring(name).bytes(content);
}

inline QByteArray shellScript(const QByteArray &commands) { return "#!/bin/sh\n" + commands; }

// digest, content
inline QByteArray sysFileBody(const QByteArray &content)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).bytes(content);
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

namespace detail {

class FlacToArray : public FLAC::Encoder::Stream
{
public:
    QByteArray out;

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t) override
    {
        out.append(reinterpret_cast<const char *>(buffer), qsizetype(bytes));
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
};

} // namespace detail

// A mono 16-bit FLAC stream whose decoded samples, little-endian, are the
// content (of even length).
inline Payload flac(const QByteArray &content)
{
    detail::FlacToArray encoder;
    encoder.set_channels(1);
    encoder.set_bits_per_sample(16);
    encoder.set_sample_rate(44100);
    encoder.set_compression_level(5);
    if (encoder.init() != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return {};
    QList<FLAC__int32> samples;
    for (qsizetype i = 0; i + 1 < content.size(); i += 2)
        samples.append(qint16(quint8(content.at(i)) | quint8(content.at(i + 1)) << 8));
    const FLAC__int32 *channels[] = {samples.constData()};
    if (!encoder.process(channels, uint32_t(samples.size())) || !encoder.finish())
        return {};
    return {COMPRESSION_FLAC, CIPHER_NONE, encoder.out};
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

// One element of a tar chunk's tree.
struct TarMember {
    TarMember(QByteArray name, QByteArray content = {}, char type = '-', QByteArray target = {})
        : name(std::move(name)), content(std::move(content)), type(type), target(std::move(target))
    {
    }
    QByteArray name; // "./", "./dir/", "./dir/file"
    QByteArray content;
    char type;       // '-' file, 'd' directory, 'l' symbolic link
    QByteArray target;
};

namespace detail {

inline la_ssize_t appendToArray(struct archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

inline QByteArray gzipTar(const QList<TarMember> &members)
{
    QByteArray out;
    struct archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_open(a, &out, nullptr, appendToArray, nullptr);
    for (const TarMember &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.constData());
        archive_entry_set_mtime(e, 1577880000, 0);
        archive_entry_set_filetype(e, m.type == 'd' ? AE_IFDIR : m.type == 'l' ? AE_IFLNK : AE_IFREG);
        archive_entry_set_perm(e, m.type == 'd' ? 0755 : m.type == 'l' ? 0777 : 0644);
        if (m.type == 'l')
            archive_entry_set_symlink(e, m.target.constData());
        if (m.type == '-')
            archive_entry_set_size(e, m.content.size());
        archive_write_header(a, e);
        if (m.type == '-')
            archive_write_data(a, m.content.constData(), size_t(m.content.size()));
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace detail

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
        data = detail::gzipTar(all + tree);
    }
};

// digest (unused), u32 (unused), condition, archive path, archive
inline QByteArray tarBody(const QString &archivePath, const QByteArray &archive, qint16 condition = -1)
{
    return BodyBuilder().digest(QByteArray(16, '\0')).u32(0).i16(condition).cstring(archivePath).bytes(archive);
}

} // namespace e2e
