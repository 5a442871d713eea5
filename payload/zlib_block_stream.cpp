#include "payload/zlib_block_stream.h"

#include "package/chunk.h"
#include "package/composite_file.h"

#include <memory>

namespace ZlibBlockStream {

namespace {

// A qCompress block starts with the big-endian length of its data; an
// intact block gives exactly that many bytes.
bool uncompress(const char *block, quint32 size, QByteArray &plain)
{
    if (size < 4)
        return false;
    const auto *b = reinterpret_cast<const uchar *>(block);
    const quint32 declared = quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
    plain = qUncompress(b, qsizetype(size));
    return quint64(plain.size()) == declared;
}

} // namespace

Result decode(CompositeFile &package, qint64 limit, const BlockSink &sink)
{
    std::unique_ptr<char[]> buffer(new char[MaxRecord]);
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
        if (result.type != CompressedBlock || result.size > MaxRecord || package.pos() + qint64(result.size) > limit) {
            result.outcome = Outcome::DamagedRecord;
            return result;
        }
        if (package.read(buffer.get(), result.size) != qint64(result.size)) {
            result.outcome = Outcome::PackageEnds;
            return result;
        }
        QByteArray plain;
        if (!uncompress(buffer.get(), result.size, plain)) {
            result.outcome = Outcome::NotUncompressing;
            return result;
        }
        if (!sink(plain)) {
            result.outcome = Outcome::SinkFailed;
            return result;
        }
        Chunk::skipFill(package, result.size);
    }
}

} // namespace ZlibBlockStream
