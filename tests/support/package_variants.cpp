/*
 * Damages packages in two steps: chunksOf maps the chunk framing, and the generators turn that map
 * into lists of Variants, each a small edit that apply() makes on a copy. The spans must come from
 * the same package bytes, because the generators use them as indexes into it. Random positions
 * come from an Lcg with a fixed seed, so a variant's name stands for the same edit in every run.
 */
#include "support/package_variants.h"

#include "package/chunk.h"
#include "support/lcg.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Goes from the highest byte down: the bytes 00 01 00 00 give 0x100, which is 256. All four must
// lie within data.
quint32 le32(const QByteArray &data, qint64 at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(data.at(at + i));
    return value;
}

} // namespace

QList<ChunkSpan> chunksOf(const QByteArray &package)
{
    QList<ChunkSpan> spans;
    qint64 at = PackageLeadInSize;
    // The walk ends when less than a header is left. A chunk whose declared size runs past the end
    // is still listed, as the last one.
    while (at + ChunkHeaderSize <= package.size()) {
        ChunkSpan span;
        span.offset = at;
        span.type = le32(package, at);
        span.size = le32(package, at + 4);
        spans.append(span);
        at += framedSize(span.size);
    }
    return spans;
}

QList<ChunkSpan> chunksOfTypes(const QList<ChunkSpan> &chunks, std::initializer_list<quint32> types)
{
    QList<ChunkSpan> selected;
    for (const ChunkSpan &chunk : chunks) {
        if (std::find(types.begin(), types.end(), chunk.type) != types.end())
            selected << chunk;
    }
    return selected;
}

QByteArray Variant::apply(const QByteArray &package) const
{
    if (kind == Truncate)
        return package.left(offset);
    // The bytes are shared until the first write, which detaches this copy and leaves the caller's
    // package as it was.
    QByteArray damaged = package;
    if (kind == SetByte) {
        damaged[offset] = char(value);
    } else {
        // The size follows the 4-byte type and is little-endian, as le32 reads it: 0x7FFFFFFF is
        // written as FF FF FF 7F.
        for (int i = 0; i < 4; ++i)
            damaged[offset + 4 + i] = char((value >> (8 * i)) & 0xFF);
    }
    return damaged;
}

std::string Variant::name() const
{
    char text[96];
    if (kind == Truncate)
        std::snprintf(text, sizeof text, "truncated to %lld bytes", static_cast<long long>(offset));
    else if (kind == SetByte)
        std::snprintf(text, sizeof text, "byte %lld set to 0x%02X", static_cast<long long>(offset), value);
    else
        std::snprintf(text, sizeof text, "size of the chunk at %lld set to 0x%X", static_cast<long long>(offset),
                      value);
    return text;
}

std::vector<Variant> truncations(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    QList<qint64> lengths;
    QList<qint64> boundaries{0, PackageLeadInSize, package.size()};
    for (const ChunkSpan &chunk : chunks)
        boundaries << chunk.offset;
    for (qint64 boundary : boundaries) {
        // Runs below 0 or past the end here, for instance from -9 to 9 around the boundary 0; the
        // filter below drops what isn't a real cut.
        for (qint64 d = -9; d <= 9; ++d)
            lengths << boundary + d;
    }
    Lcg lcg(0x7275);
    for (int i = 0; i < 64; ++i)
        lengths << lcg.below(package.size());
    // Sorting puts equal lengths side by side, so that a look at the predecessor is enough to drop
    // duplicates. They arise where two boundaries are at most 18 bytes apart or a random length
    // hits one of them.
    std::sort(lengths.begin(), lengths.end());
    std::vector<Variant> variants;
    for (int i = 0; i < lengths.size(); ++i) {
        const qint64 length = lengths.at(i);
        // The full length is left out too, since it would be the undamaged package.
        if (length >= 0 && length < package.size() && (i == 0 || length != lengths.at(i - 1)))
            variants.push_back({Variant::Truncate, length, 0});
    }
    return variants;
}

// All three values for every body byte would triple the run for little more coverage.
std::vector<Variant> byteChangesIn(const QByteArray &package, const ChunkSpan &chunk)
{
    std::vector<Variant> variants;
    const auto changes = [&package](qint64 at) {
        const quint8 original = quint8(package.at(at));
        // The cast wraps the sum to a byte: 0xFF + 1 gives 0x00.
        return std::array<quint32, 3>{0x00u, 0xFFu, quint32(quint8(original + 1))};
    };
    for (qint64 at = chunk.offset; at < chunk.offset + ChunkHeaderSize; ++at) {
        for (quint32 value : changes(at)) {
            // A value the byte already has would change nothing, so a 0x00 yields just 0xFF and
            // 0x01.
            if (value != quint8(package.at(at)))
                variants.push_back({Variant::SetByte, at, value});
        }
    }
    const qint64 body = chunk.offset + ChunkHeaderSize;
    for (qint64 at = body; at < body + std::min<qint64>(chunk.size, 64); ++at) {
        const std::array<quint32, 3> values = changes(at);
        quint32 value = values[size_t(at % 3)];
        // The next value in the triple differs from the byte whenever this one equals it: for a
        // 0x00 it is 0xFF, for a 0xFF the wrapped 0x00. So each body byte gives exactly one
        // variant.
        if (value == quint8(package.at(at)))
            value = values[size_t((at + 1) % 3)];
        variants.push_back({Variant::SetByte, at, value});
    }
    return variants;
}

std::vector<Variant> byteChangesIn(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunks) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    return variants;
}

// The payloads: FLAC streams, cipher segments, zlib records, the gzip tar.
std::vector<Variant> sampledByteChanges(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    std::vector<Variant> variants;
    // XOR with a non-zero constant changes the byte whatever its value.
    for (qint64 at = 0; at < PackageLeadInSize; at += 5)
        variants.push_back({Variant::SetByte, at, quint32(quint8(package.at(at)) ^ 0xA5)});
    Lcg lcg(0x6279);
    for (const ChunkSpan &chunk : chunks) {
        // byteChangesIn covers the first 64 bytes, and the draw below needs a positive bound.
        if (chunk.size <= 64)
            continue;
        const int samples = chunk.type == FILE_CHUNK || chunk.type == TAR_CHUNK ? 24 : 6;
        for (int i = 0; i < samples; ++i) {
            const qint64 at = chunk.offset + ChunkHeaderSize + 64 + lcg.below(chunk.size - 64);
            const quint8 original = quint8(package.at(at));
            // Samples 0, 3, 6 and so on add one, the others flip a single bit; both are sure to
            // change the byte. From 0x41 the first makes 0x42, and a flip of bit 3 makes 0x49.
            const quint8 changed = i % 3 == 0 ? quint8(original + 1) : quint8(original ^ (1u << lcg.below(8)));
            variants.push_back({Variant::SetByte, at, changed});
        }
    }
    return variants;
}

std::vector<Variant> controlCharacters(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    static constexpr quint32 Controls[] = {0x0a, 0x0d, 0x1b, 0x7f};
    std::vector<Variant> variants;
    int next = 0;
    for (const ChunkSpan &chunk : chunks) {
        const qint64 body = chunk.offset + ChunkHeaderSize;
        for (qint64 at = body; at < body + std::min<qint64>(chunk.size, 64); ++at) {
            const char c = package.at(at);
            // The position in the package, not in the body, picks every third byte. `next` moves
            // on only when a byte is taken, so the four characters rotate evenly across chunks.
            if (c > 0x20 && c < 0x7f && at % 3 == 0)
                variants.push_back({Variant::SetByte, at, Controls[next++ % 4]});
        }
    }
    return variants;
}

std::vector<Variant> blockLengthChanges(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    // A block record: its chunk header (type 256, size), then the block's
    // 4-byte big-endian length word and the zlib stream.
    static const QByteArray blockType("\x00\x01\x00\x00", 4);
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunks) {
        const qint64 end = chunk.offset + ChunkHeaderSize + chunk.size;
        // The pattern can also turn up by chance inside other data, hence the plausibility test on
        // the size below. The bound of 12 keeps the record's header and length word within the
        // body, and the search resumes one byte on, so a chance hit can't hide a real record.
        for (qint64 at = package.indexOf(blockType, chunk.offset + ChunkHeaderSize); at >= 0 && at + 12 <= end;
             at = package.indexOf(blockType, at + 1)) {
            const quint32 size = quint8(package.at(at + 4)) | quint32(quint8(package.at(at + 5))) << 8 |
                                 quint32(quint8(package.at(at + 6))) << 16 | quint32(quint8(package.at(at + 7))) << 24;
            // A record has to hold the length word and at least one byte of stream, at most 1 MiB
            // in all, and end within the chunk's body.
            if (size < 5 || size > 1048576 || at + 8 + size > end)
                continue;
            const qint64 word = at + 8;
            // The word is big-endian, so offset 0 is its top byte. A word of 00 01 00 00 (65536)
            // becomes 0xA0010000 with the first pair, 0x007F0000 (8323072) with the third and
            // 65537 with the last.
            for (const auto &[offset, value] : {std::pair<int, quint32>{0, 0xA0}, {0, 0xFF}, {1, 0x7F}, {3, 0x01}})
                variants.push_back({Variant::SetByte, word + offset, value});
        }
    }
    return variants;
}

std::vector<Variant> sizeChanges(const QList<ChunkSpan> &chunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunks) {
        // The arithmetic is unsigned: for an empty chunk, one less wraps to 0xFFFFFFFF. The test
        // below drops the size the chunk already has, such as 0 for that same chunk.
        for (quint32 size : {0u, 1u, chunk.size - 1, chunk.size + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            if (size != chunk.size)
                variants.push_back({Variant::SetSize, chunk.offset, size});
        }
    }
    return variants;
}
