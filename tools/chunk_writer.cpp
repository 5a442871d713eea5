/*
 * Frames chunks by writing a header with size 0, streaming the body and going back to fill in the
 * size. One chunk is open at a time, from begin() to end(), and chunkStart anchors the offsets
 * that patch() and bodyPos() work with. Write failures are described by the output; only an
 * oversized body sets an error here.
 */
#include "tools/chunk_writer.h"

#include "package/chunk.h"
#include "tools/volume_output.h"

#include <limits>

bool ChunkWriter::writeLeadIn()
{
    return write(leadInBytes());
}

bool ChunkWriter::begin(quint32 type)
{
    chunkStart = output.pos();
    return write(encodeChunkHeader(type, 0));
}

bool ChunkWriter::write(const char *data, qint64 size)
{
    return output.write(data, size);
}

qint64 ChunkWriter::copyFrom(int source, const QString &sourceName, qint64 offset, qint64 size,
                             const std::function<void(qint64)> &copied)
{
    return output.copyFrom(source, sourceName, offset, size, copied);
}

qint64 ChunkWriter::packageOffset(qint64 bodyOffset) const
{
    return chunkStart + ChunkHeaderSize + bodyOffset;
}

qint64 ChunkWriter::bodyPos() const
{
    return output.pos() - chunkStart - ChunkHeaderSize;
}

bool ChunkWriter::patch(qint64 bodyOffset, const QByteArray &bytes)
{
    return output.writeAt(packageOffset(bodyOffset), bytes.constData(), bytes.size());
}

bool ChunkWriter::end()
{
    // Measured before the fill, which is thus not part of the recorded size.
    const qint64 size = bodyPos();
    if (size > qint64(std::numeric_limits<quint32>::max())) {
        error = QStringLiteral("the chunk body of %1 bytes does not fit the 32-bit size field").arg(size);
        return false;
    }
    // mid(4) drops the type, so the one begin() wrote stays.
    const QByteArray header = encodeChunkHeader(0, quint32(size)).mid(4);
    if (!output.writeAt(chunkStart + 4, header.constData(), header.size()))
        return false;
    return write(fillBytes(size));
}

bool ChunkWriter::writeChunk(quint32 type, const QByteArray &body)
{
    return begin(type) && write(body) && end();
}

QString ChunkWriter::errorString() const
{
    return error.isEmpty() ? output.errorString() : error;
}
