#include "tools/zlib_block_encoder.h"

#include "payload/zlib_block_stream.h"

#include "tools/package_writer.h"

ZlibBlockEncoder::ZlibBlockEncoder(PayloadSink &next, int level) : PieceSink(PlainPiece), next(next), level(level)
{
}

bool ZlibBlockEncoder::writePiece(const char *plain, int length)
{
    const QByteArray block = qCompress(reinterpret_cast<const uchar *>(plain), length, level);
    if (block.isEmpty() || block.size() > ZlibBlockStream::MaxRecord)
        return false;
    const QByteArray header = PackageWriter::chunkHeader(ZlibBlockStream::CompressedBlock, quint32(block.size()));
    const QByteArray fill(PackageWriter::fill(block.size()), '\0');
    return next.write(header.constData(), header.size()) && next.write(block.constData(), block.size())
        && next.write(fill.constData(), fill.size());
}

bool ZlibBlockEncoder::finish()
{
    if (!flushPending())
        return false;
    const QByteArray end = PackageWriter::chunkHeader(ZlibBlockStream::CompressedEnd, 0);
    return next.write(end.constData(), end.size());
}
