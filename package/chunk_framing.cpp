/*
 * Converts chunk headers to and from their 8 bytes and builds the zero runs around bodies,
 * shifting byte by byte so that the machine's own byte order does not matter.
 */
#include "package/chunk_framing.h"

namespace {

void appendLittleEndian32(QByteArray &out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

quint32 littleEndian32(const unsigned char *p)
{
    // Each byte is widened before its shift; as a plain int, 0x80 shifted by 24 would reach the
    // sign bit.
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

} // namespace

QByteArray encodeChunkHeader(quint32 type, quint32 size)
{
    QByteArray header;
    header.reserve(ChunkHeaderSize);
    appendLittleEndian32(header, type);
    appendLittleEndian32(header, size);
    return header;
}

ChunkHeader decodeChunkHeader(const unsigned char (&bytes)[ChunkHeaderSize])
{
    return ChunkHeader{littleEndian32(bytes), littleEndian32(bytes + 4)};
}

QByteArray fillBytes(qint64 bodySize) { return QByteArray(int(fillSize(bodySize)), '\0'); }

QByteArray leadInBytes() { return QByteArray(int(PackageLeadInSize), '\0'); }
