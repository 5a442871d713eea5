/*
 * Reads a run of compressed records from the package and hands the plain bytes of each block to
 * the sink. Each turn of the loop checks the header and the size against the limit before it reads
 * the body, then decodes, delivers and skips the fill. The two buffers are reused for all records,
 * and the Result keeps the position, type and size of the record where decoding stopped.
 */
#include "payload/zlib_block_stream.h"

#include "package/chunk.h"
#include "package/composite_file.h"
#include "payload/zlib_block.h"

#include <memory>

namespace ZlibBlockStream {

Result decode(CompositeFile &package, qint64 limit, const BlockSink &sink)
{
    std::unique_ptr<char[]> buffer(new char[MaxRecord]);
    // Fixed size: a block that claims or yields more than a record may carry cannot grow memory.
    std::unique_ptr<char[]> plainBuffer(new char[ZlibBlock::MaxData]);
    Result result;
    for (result.record = 0;; ++result.record) {
        result.recordAt = package.pos();
        if (result.recordAt + ChunkHeaderSize > limit || !Chunk::readChunkHeader(package, result.type, result.size)) {
            result.outcome = Outcome::NoEndRecord;
            return result;
        }
        if (result.type == CompressedEnd) {
            Chunk::skipFill(package, result.size);
            result.outcome = Outcome::Ended;
            return result;
        }
        // The size is checked before the read because buffer holds only MaxRecord bytes.
        if (result.type != CompressedBlock || result.size > MaxRecord || package.pos() + qint64(result.size) > limit) {
            result.outcome = Outcome::DamagedRecord;
            return result;
        }
        if (package.read(buffer.get(), result.size) != qint64(result.size)) {
            result.outcome = Outcome::PackageEnds;
            return result;
        }
        qint64 produced = 0;
        if (!ZlibBlock::decode(buffer.get(), result.size, plainBuffer.get(), produced)) {
            result.outcome = Outcome::NotUncompressing;
            return result;
        }
        // The array only points into plainBuffer, which the next block overwrites, so a sink that
        // keeps the bytes must copy them.
        if (!sink(QByteArray::fromRawData(plainBuffer.get(), qsizetype(produced)))) {
            result.outcome = Outcome::SinkFailed;
            return result;
        }
        Chunk::skipFill(package, result.size);
    }
}

} // namespace ZlibBlockStream
