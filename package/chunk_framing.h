#pragma once

#include <QByteArray>
#include <QtGlobal>

// How chunks sit in a package: a lead-in of zeros, then chunk after chunk,
// each an 8-byte header (type and body size, little-endian), the body and
// fill to the next 4-byte boundary. The reader and the packaging tool both
// take the layout from here.

inline constexpr qint64 PackageLeadInSize = 16;
inline constexpr int ChunkHeaderSize = 8;

struct ChunkHeader {
    quint32 type = 0;
    quint32 size = 0;
};

// Fill bytes after a body of `size` bytes.
inline constexpr qint64 fillSize(qint64 size) { return (4 - size % 4) % 4; }
// Header, body and fill of a chunk whose body has `bodySize` bytes.
inline constexpr qint64 framedSize(qint64 bodySize) { return ChunkHeaderSize + bodySize + fillSize(bodySize); }

QByteArray encodeChunkHeader(quint32 type, quint32 size);
ChunkHeader decodeChunkHeader(const unsigned char (&bytes)[ChunkHeaderSize]);
// The zero bytes that follow a body of `bodySize` bytes.
QByteArray fillBytes(qint64 bodySize);
// The lead-in every package starts with.
QByteArray leadInBytes();
