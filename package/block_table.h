#pragma once

#include <QByteArray>
#include <QtGlobal>

// The SHA-256 of every block of a package's covered stream (every byte
// outside the integrity chunk, in order), as a version 2 integrity chunk
// records it, and where the chunk sits in the package. Package offsets
// outside the chunk map to offsets in the covered stream and back.
struct BlockTable {
    static constexpr int HashSize = 32;
    // Bounds on what a chunk may state; a block outside them is refused.
    static constexpr quint32 MinBlockSize = 4096;
    static constexpr quint32 MaxBlockSize = 16u << 20;
    // What the tool writes: large enough that the hashing and the reads cost
    // little per byte, small enough that a walk peeking at a chunk's leading
    // fields reads little more than it needs.
    static constexpr quint32 DefaultBlockSize = 64u << 10;

    quint32 blockSize = 0;
    qint64 coveredLength = 0;
    qint64 chunkOffset = 0;
    QByteArray chunkBytes; // the framed chunk, as read when the table was taken
    QByteArray hashes;     // HashSize bytes per block

    static bool isValidBlockSize(quint32 size)
    {
        return size >= MinBlockSize && size <= MaxBlockSize && (size & (size - 1)) == 0;
    }
    static qint64 blocksFor(qint64 covered, quint32 blockSize)
    {
        return blockSize == 0 ? 0 : (covered + blockSize - 1) / blockSize;
    }

    qint64 blockCount() const { return hashes.size() / HashSize; }
    qint64 chunkEnd() const { return chunkOffset + chunkBytes.size(); }
    qint64 packageLength() const { return coveredLength + chunkBytes.size(); }
    bool inChunk(qint64 packageOffset) const { return packageOffset >= chunkOffset && packageOffset < chunkEnd(); }
    // For an offset outside the chunk.
    qint64 coveredOffset(qint64 packageOffset) const
    {
        return packageOffset < chunkOffset ? packageOffset : packageOffset - chunkBytes.size();
    }
    qint64 packageOffset(qint64 coveredOffset) const
    {
        return coveredOffset < chunkOffset ? coveredOffset : coveredOffset + chunkBytes.size();
    }
    qint64 blockLength(qint64 block) const { return qMin<qint64>(blockSize, coveredLength - block * blockSize); }
    const char *hashOf(qint64 block) const { return hashes.constData() + block * HashSize; }
};
