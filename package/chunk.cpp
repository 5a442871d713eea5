/*
 * Supplies the defaults that chunk kinds inherit and the readers they share for headers, digests,
 * strings and fill. The readers take bytes from the package's current position and leave it after
 * what they consumed, so calls must follow the order of the fields in the stream.
 */
#include "package/chunk.h"

#include "core/install_progress_notifier.h"
#include "package/composite_file.h"

#include <limits>

Chunk::Chunk(int type) : chunkType(type) {}

Chunk::Chunk(int type, InstallProgressNotifier *notifier) : chunkType(type), notifier(notifier) {}

Chunk::~Chunk() = default;

int Chunk::entryCount() { return 0; }

bool Chunk::commit(const QString &destination)
{
    (void)destination;
    return false;
}

bool Chunk::countBytesToProcess(CompositeFile &, ExtractionContext &) { return true; }

bool Chunk::checkWriteRequest(CompositeFile &, ExtractionContext &) { return true; }

bool Chunk::computeRequiredSpace(CompositeFile &, ExtractionContext &) { return true; }

bool Chunk::consumes(ChunkOperation) const { return false; }

bool Chunk::readChunkHeader(CompositeFile &package, quint32 &type, quint32 &size)
{
    unsigned char bytes[ChunkHeaderSize];
    if (package.read(reinterpret_cast<char *>(bytes), ChunkHeaderSize) != ChunkHeaderSize)
        return false;
    const ChunkHeader header = decodeChunkHeader(bytes);
    type = header.type;
    size = header.size;
    return true;
}

bool Chunk::skipChunk(CompositeFile &package, qint64 size)
{
    // Expects the position on the first body byte. A body of 10 bytes has 2 bytes of fill, so the
    // position moves by 12, onto the next header.
    return package.seek(package.pos() + size + fillSize(size));
}

bool Chunk::readDigest(CompositeFile &package, QByteArray &digest)
{
    digest.resize(DigestSize);
    const qint64 got = package.read(digest.data(), DigestSize);
    if (got != DigestSize) {
        // Cut to the bytes that arrived; a read error leaves the digest empty.
        digest.resize(got > 0 ? int(got) : 0);
        return false;
    }
    return true;
}

void Chunk::skipFill(CompositeFile &package, qint64 size)
{
    char byte;
    for (qint64 i = fillSize(size); i > 0; --i)
        (void)package.read(&byte, 1); // fill is never interpreted; a missing byte only ends the package
}

int Chunk::readCString(CompositeFile &package, QString &out, qint64 limit)
{
    QByteArray bytes;
    int used = 0;
    char c;
    // used counts the NUL but bytes does not: a complete "ab" returns 3 with a text of length 2,
    // which is how BodyReader::readString tells it from a cut-off string. The int bound keeps used
    // from overflowing when there is no limit.
    while ((limit < 0 || used < limit) && used < std::numeric_limits<int>::max()) {
        if (package.read(&c, 1) != 1)
            break;
        ++used;
        if (c == '\0')
            break;
        bytes.append(c);
    }
    out = QString::fromLatin1(bytes);
    return used;
}

void Chunk::reportBytes(qint64 count)
{
    if (notifier)
        notifier->notifyBytesProcessed(count);
}
