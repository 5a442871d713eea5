/*
 * Turns buffered plaintext into framed records, each a header, a qCompress block and fill bytes,
 * passed straight to the next sink.
 */
#include "tools/zlib_block_encoder.h"

#include "package/chunk_framing.h"
#include "payload/zlib_block_stream.h"

ZlibBlockEncoder::ZlibBlockEncoder(PayloadSink &next, int level) : PieceSink(PlainPiece), next(next), level(level)
{
}

bool ZlibBlockEncoder::writePiece(const char *plain, int length)
{
    const QByteArray block = qCompress(reinterpret_cast<const uchar *>(plain), length, level);
    // An empty result means compression failed; the size tested includes the 4-byte length
    // qCompress puts in front.
    if (block.isEmpty() || block.size() > ZlibBlockStream::MaxRecord)
        return false;
    const QByteArray header = encodeChunkHeader(ZlibBlockStream::CompressedBlock, quint32(block.size()));
    // The header's size leaves out this fill.
    const QByteArray fill = fillBytes(block.size());
    return next.write(header.constData(), header.size()) && next.write(block.constData(), block.size())
        && next.write(fill.constData(), fill.size());
}

bool ZlibBlockEncoder::finish()
{
    // Pending plaintext must precede the end record.
    if (!flushPending())
        return false;
    const QByteArray end = encodeChunkHeader(ZlibBlockStream::CompressedEnd, 0);
    return next.write(end.constData(), end.size());
}
