#include "tools/zlib_block_encoder.h"

#include "tools/package_writer.h"

ZlibBlockEncoder::ZlibBlockEncoder(PayloadSink &next, int level) : next(next), level(level)
{
    pending.reserve(PlainPiece);
}

bool ZlibBlockEncoder::emitBlock(const char *plain, int length)
{
    const QByteArray block = qCompress(reinterpret_cast<const uchar *>(plain), length, level);
    if (block.isEmpty() || block.size() > MaxRecord)
        return false;
    const QByteArray header = PackageWriter::chunkHeader(CompressedBlock, quint32(block.size()));
    const QByteArray fill(PackageWriter::fill(block.size()), '\0');
    return next.write(header.constData(), header.size()) && next.write(block.constData(), block.size())
        && next.write(fill.constData(), fill.size());
}

bool ZlibBlockEncoder::write(const char *data, qint64 size)
{
    while (size > 0) {
        if (pending.isEmpty() && size >= PlainPiece) {
            if (!emitBlock(data, PlainPiece))
                return false;
            data += PlainPiece;
            size -= PlainPiece;
            continue;
        }
        const qint64 take = qMin<qint64>(size, PlainPiece - pending.size());
        pending.append(data, take);
        data += take;
        size -= take;
        if (pending.size() == PlainPiece) {
            if (!emitBlock(pending.constData(), PlainPiece))
                return false;
            pending.clear();
        }
    }
    return true;
}

bool ZlibBlockEncoder::finish()
{
    if (!pending.isEmpty() && !emitBlock(pending.constData(), int(pending.size())))
        return false;
    pending.clear();
    const QByteArray end = PackageWriter::chunkHeader(CompressedEnd, 0);
    return next.write(end.constData(), end.size());
}
