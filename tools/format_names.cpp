/*
 * Translates chunk types, compression and cipher codes, and FAT flag bits to words and back. For
 * the codes, a name's position in its table is its number, so both directions read the same table.
 * The flags use a table of name and bit pairs instead.
 */
#include "tools/format_names.h"

#include "package/chunk.h"

#include <QStringList>

#include <iterator>

namespace {

// The order must follow the chunk type codes: "xml" is 0 and "file" is 17. The assertion below
// checks only the count, so two swapped names would go unnoticed.
const char *const TypeNames[] = {
    "xml", "header", "update-kernel", "update-rootfs", "update-app", "update-app-config",
    "service-kernel", "service-rootfs", "service-app", "service-app-config", "launcher-app",
    "launcher-app-config", "mlo", "u-boot", "user-kernel", "script", "dir", "file", "link", "tar",
};
static_assert(std::size(TypeNames) == CHUNK_TYPE_COUNT, "one name per chunk type");

const char *const CompressionNames[] = {"none", "zlib", "flac"};
static_assert(std::size(CompressionNames) == COMPRESSION_FLAC + 1, "one name per compression type");

const char *const CipherNames[] = {"none", "blowfish", "des"};
static_assert(std::size(CipherNames) == CIPHER_DES + 1, "one name per cipher type");

struct FatFlag {
    const char *name;
    quint8 bit;
};
// This order is also the order of the words that fatFlags() writes.
const FatFlag FatFlags[] = {{"archive", 0x10}, {"read-only", 0x20}, {"system", 0x40}, {"hidden", 0x80}};

template <size_t N>
int indexOf(const char *const (&names)[N], const QString &name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(names[i]))
            return int(i);
    }
    return -1;
}

} // namespace

namespace FormatNames {

QString chunkType(quint32 type)
{
    if (type < quint32(CHUNK_TYPE_COUNT))
        return QLatin1String(TypeNames[type]);
    // This name is not in the table, so chunkTypeOf("integrity") gives -1, as it does for
    // "type-<n>".
    if (type == SIGNATURE_CHUNK)
        return QStringLiteral("integrity");
    return QStringLiteral("type-%1").arg(type);
}

int chunkTypeOf(const QString &name) { return indexOf(TypeNames, name); }


QString compression(int code)
{
    // The number is for display only: compressionOf() does not read it back.
    return code >= 0 && code < int(std::size(CompressionNames)) ? QLatin1String(CompressionNames[code])
                                                                 : QString::number(code);
}

int compressionOf(const QString &name) { return indexOf(CompressionNames, name); }

QString cipher(int code)
{
    return code >= 0 && code < int(std::size(CipherNames)) ? QLatin1String(CipherNames[code]) : QString::number(code);
}

int cipherOf(const QString &name) { return indexOf(CipherNames, name); }

bool parseFatFlags(const QString &words, quint8 &flags)
{
    // "archive hidden" gives 0x10 | 0x80 = 0x90, and an empty text gives 0 and succeeds. After an
    // unknown word, flags keeps the bits of the words before it.
    flags = 0;
    for (const QString &word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        bool known = false;
        for (const FatFlag &flag : FatFlags) {
            if (word == QLatin1String(flag.name)) {
                flags |= flag.bit;
                known = true;
            }
        }
        if (!known)
            return false;
    }
    return true;
}

QString fatFlags(quint8 flags)
{
    QStringList words;
    for (const FatFlag &flag : FatFlags) {
        // Bits without a name are dropped: 0x11 gives just "archive".
        if (flags & flag.bit)
            words << QLatin1String(flag.name);
    }
    return words.join(QLatin1Char(' '));
}

} // namespace FormatNames
