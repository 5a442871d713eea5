#include "package/chunk.h"

#include "core/cpu_cores.h"
#include "core/fresh_file.h"
#include "core/install_log.h"
#include "core/unique_fd.h"
#include "package/composite_file.h"
#include "payload/block_cipher.h"
#include "payload/block_cipher_strategy.h"
#include "payload/digest_follower.h"
#include "payload/flac_extraction.h"
#include "payload/md5_digest.h"
#include "payload/processing_strategy.h"
#include "payload/segment_decryptor.h"
#include "payload/zlib_block_stream.h"

#include <QFile>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 KernelCopyPiece = 4194304;
// Below this a second thread costs more than the overlap wins.
constexpr quint32 FollowedPayloadSize = 1048576;
// About 1 MiB of cipher segments per batch, on at most four threads.
constexpr qint64 DecryptionBatchSegments = 16;
constexpr int MaxDecryptionHelpers = 3;
// Large enough that the read calls cost nothing next to the hashing, small
// enough to stay in the cache.
constexpr qint64 HashReadSize = 1048576;

// Sizes read from the package are trusted only as far as the package reaches.
bool packageHolds(CompositeFile &package, qint64 length)
{
    return length <= package.size() - package.pos();
}

// The destination as the extraction writes it: every write is one large
// block already, so it goes straight to the descriptor.
struct Destination {
    UniqueFd fd{-1};
    bool readable = false; // open for reading back as well

    int handle() const { return fd.get(); }
    qint64 write(const char *data, qint64 size)
    {
        qint64 done = 0;
        while (done < size) {
            const ssize_t wrote = ::write(fd.get(), data + done, size_t(size - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return -1;
            done += wrote;
        }
        return done;
    }
    qint64 write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
};

bool openForWriting(Destination &file, const QString &destination)
{
    file.fd = openForOverwriteAndReadBack(destination, file.readable);
    return file.fd.isValid();
}

bool copyThroughBuffer(Chunk &chunk, CompositeFile &package, qint64 remaining, Destination &file,
                       ProcessingStrategy &strategy)
{
    std::unique_ptr<char[]> buffer(new char[size_t(strategy.blockSize())]);
    ReaderAdapter<CompositeFile> reader(package);
    while (remaining > 0) {
        const qint64 produced = strategy.process(reader, remaining, buffer.get());
        if (produced <= 0)
            return false;
        if (file.write(buffer.get(), produced) != produced)
            return false;
        chunk.reportWritten(produced);
    }
    return true;
}

// Copies as much of a plain payload as the kernel will copy without passing
// it through user space; remaining keeps what is left for the buffered
// loop (all of it where the kernel refuses at once, e.g. across file systems).
bool copyInKernel(Chunk &chunk, CompositeFile &package, qint64 &remaining, Destination &file)
{
    const int source = package.singleVolumeHandle();
    const qint64 start = package.pos();
    if (source < 0 || start < 0)
        return true;
    off_t offset = off_t(start);
    while (remaining > 0) {
        const ssize_t copied = ::copy_file_range(source, &offset, file.handle(), nullptr,
                                                 size_t(qMin(remaining, KernelCopyPiece)), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            break;
        if (copied == 0)
            return false; // the package ends before the payload does
        remaining -= copied;
        chunk.reportWritten(copied);
    }
    return package.seek(qint64(offset));
}

// The buffered loop for encrypted payloads, with the segments of a batch
// decrypted on several threads; the same segments are read, checked, written
// and reported in the same order, and a failure leaves the same bytes written.
bool decryptInBatches(Chunk &chunk, CompositeFile &package, qint64 remaining, Destination &file,
                      const CBlockCipher &cipher, int helpers)
{
    constexpr qint64 Stride = BlockCipherStrategy::SegmentSize;
    constexpr qint64 BatchSize = DecryptionBatchSegments * Stride;
    std::unique_ptr<char[]> batch(new char[size_t(BatchSize)]);
    SegmentDecryptor decryptor(cipher, helpers);
    std::vector<int> plainLengths;
    while (remaining > 0) {
        const qint64 wanted = qMin(remaining, BatchSize);
        const qint64 got = package.read(batch.get(), wanted);
        if (got <= 0)
            return false;
        // Of a short read only whole segments count, as one segment per read would have it.
        const qint64 usable = got == wanted ? got : got - got % Stride;
        decryptor.decrypt(batch.get(), usable, Stride, plainLengths);
        for (size_t i = 0; i < plainLengths.size(); ++i) {
            const int plain = plainLengths[i];
            if (plain == 0 || file.write(batch.get() + qint64(i) * Stride, plain) != plain)
                return false;
            chunk.reportWritten(plain);
        }
        if (usable != wanted)
            return false;
        remaining -= usable;
    }
    return true;
}

bool copyPayload(Chunk &chunk, CompositeFile &package, quint32 length, const QString &destination,
                 ProcessingStrategy &strategy, bool plain, const CBlockCipher *cipher, UniqueFd *written)
{
    Destination file;
    if (!openForWriting(file, destination))
        return false;
    chunk.destinationOpened(destination);
    qint64 remaining = length;
    // Asked only where the answer matters: it is a system call.
    const bool batched = !plain && cipher && remaining > BlockCipherStrategy::SegmentSize;
    const int cores = batched ? availableCores() : 1;
    bool copied = false;
    if (plain) {
        copied = copyInKernel(chunk, package, remaining, file) &&
                 copyThroughBuffer(chunk, package, remaining, file, strategy);
    } else if (batched && cores > 1) {
        copied = decryptInBatches(chunk, package, remaining, file, *cipher, qMin(cores - 1, MaxDecryptionHelpers));
    } else {
        copied = copyThroughBuffer(chunk, package, remaining, file, strategy);
    }
    if (!copied)
        return false;
    if (written && file.readable)
        *written = std::move(file.fd);
    return true;
}

// Output beyond the limit (negative: none) fails the extraction before it is written.
bool withinLimit(qint64 written, qint64 more, qint64 limit)
{
    return limit < 0 || more <= limit - written;
}

bool inflateBlockStream(Chunk &chunk, CompositeFile &package, const QString &destination, qint64 outputLimit)
{
    Destination file;
    if (!openForWriting(file, destination))
        return false;
    chunk.destinationOpened(destination);
    qint64 written = 0;
    const ZlibBlockStream::Result result =
        ZlibBlockStream::decode(package, package.size(), [&](const QByteArray &plain) {
            if (!withinLimit(written, plain.size(), outputLimit) || file.write(plain) != plain.size())
                return false;
            written += plain.size();
            chunk.reportWritten(plain.size());
            return true;
        });
    return result.outcome == ZlibBlockStream::Outcome::Ended;
}

} // namespace

bool Chunk::extractPayload(CompositeFile &package, quint32 length, const QString &destination,
                           int compressionType, int cipherType, qint64 outputLimit)
{
    std::unique_ptr<ProcessingStrategy> strategy;
    const CBlockCipher *cipher = nullptr;
    if (cipherType != CIPHER_NONE) {
        auto decryption = std::make_unique<DecryptionStrategy>(cipherType);
        cipher = decryption->blockCipher();
        strategy = std::move(decryption);
    } else {
        strategy = std::make_unique<ReadingStrategy>();
    }

    switch (compressionType) {
    case COMPRESSION_NONE:
        return packageHolds(package, length)
            && copyPayload(*this, package, length, destination, *strategy, cipherType == CIPHER_NONE, cipher,
                           follower ? nullptr : readBack);
    case COMPRESSION_ZLIB_BLOCKS:
        // The stream delimits itself and is stored as it stands, never encrypted.
        return inflateBlockStream(*this, package, destination, outputLimit);
    case COMPRESSION_FLAC:
        return packageHolds(package, length)
            && extractFlacPayload(package, length, destination, *strategy, notifier, outputLimit, follower);
    default:
        InstallLog::writeLine(QLatin1String("    Unknown compression type for file: '") + destination
                              + QLatin1Char('\''));
        return false;
    }
}

void Chunk::destinationOpened(const QString &destination)
{
    if (follower)
        follower->start(destination);
}

void Chunk::reportWritten(qint64 count)
{
    if (follower)
        follower->advanced(count);
    reportBytes(count);
}

Chunk::PayloadCheck Chunk::extractCheckedPayload(CompositeFile &package, quint32 length, const QString &destination,
                                                 int compressionType, int cipherType, const QByteArray &digest,
                                                 qint64 outputLimit)
{
    DigestFollower checker(digest);
    const bool overlap = length >= FollowedPayloadSize && availableCores() > 1;
    follower = overlap ? &checker : nullptr;
    // A plain copy hands back its descriptor, open for reading, when nothing follows it.
    UniqueFd written(-1);
    readBack = &written;
    const bool extracted = extractPayload(package, length, destination, compressionType, cipherType, outputLimit);
    follower = nullptr;
    readBack = nullptr;
    if (!extracted) {
        checker.abandon();
        return PayloadCheck::ExtractionFailed;
    }
    bool intact = false;
    if (checker.started())
        intact = checker.finish();
    else if (written.isValid())
        intact = verifyWrittenMd5(digest, written.get());
    else
        intact = verifyFileMd5(digest, destination);
    return intact ? PayloadCheck::Intact : PayloadCheck::DigestDiffers;
}

bool Chunk::extractDigestedPayload(CompositeFile &package, const QString &destination, quint32 bodySize)
{
    chunkSize = bodySize;
    QByteArray digest;
    if (bodySize < quint32(DigestSize) || !readDigest(package, digest))
        return false;
    if (extractCheckedPayload(package, bodySize - DigestSize, destination, COMPRESSION_NONE, CIPHER_NONE, digest)
        != PayloadCheck::Intact)
        return false;
    skipFill(package, bodySize);
    return true;
}

bool verifyWrittenMd5(const QByteArray &digest, int fd)
{
    Md5Digest md5;
    std::unique_ptr<char[]> piece(new char[size_t(HashReadSize)]);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, piece.get(), size_t(HashReadSize), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got > 0 && !md5.update(piece.get(), size_t(got)))
            return false;
        offset += got;
        // A regular file reads short only at its end: no read is needed to find it.
        if (got < ssize_t(HashReadSize))
            break;
    }
    return md5.finishAndCompare(digest);
}

bool verifyFileMd5(const QByteArray &digest, const QString &path)
{
    // One open and one fstat: the check runs once for every file installed.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))
        return false;
    Md5Digest md5;
    const qint64 pieceSize = qBound<qint64>(1, qint64(info.st_size), HashReadSize);
    std::unique_ptr<char[]> piece(new char[size_t(pieceSize)]);
    ssize_t got = 0;
    for (;;) {
        got = ::read(fd.get(), piece.get(), size_t(pieceSize));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (!md5.update(piece.get(), size_t(got)))
            return false;
    }
    return got == 0 && md5.finishAndCompare(digest);
}
