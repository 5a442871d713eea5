/*
 * Reads a source file and pushes it through a chain of sinks: an optional compressor, an optional
 * encryptor, then a counter in front of the caller's sink. encode() builds that chain from its far
 * end, feeds it block by block while hashing the source, and finishes the stages from the front.
 * copy() skips the chain and leaves the transfer to the ChunkWriter. Both take the size when the
 * file is opened and fail if the bytes read do not match it.
 */
#include "tools/payload_encoder.h"

#include "core/unique_fd.h"
#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"
#include "payload/md5_digest.h"
#include "tools/chunk_writer.h"
#include "tools/flac_payload_encoder.h"
#include "tools/payload_sink.h"
#include "tools/segment_encryptor.h"
#include "tools/zlib_block_encoder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ReadSize = 1048576;

// Sits in front of the caller's sink, behind compression and encryption, so its count is the
// stored size of the payload. It counts before passing data on, so the figure is meaningful only
// if every write succeeded.
class CountingSink : public PayloadSink
{
public:
    explicit CountingSink(PayloadSink &next) : next(next) {}
    bool write(const char *data, qint64 size) override
    {
        count += size;
        return next.write(data, size);
    }
    qint64 count = 0;

private:
    PayloadSink &next;
};

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

} // namespace

bool PayloadEncoder::openSource(const QString &source, UniqueFd &fd, qint64 &size)
{
    fd = UniqueFd(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        error = source + QStringLiteral(": ") + systemError();
        return false;
    }
    // The size taken below has to be the number of bytes to expect, which only a regular file
    // gives.
    if (!S_ISREG(info.st_mode)) {
        error = source + QStringLiteral(": not a regular file");
        return false;
    }
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL); // a hint only
    size = qint64(info.st_size);
    return true;
}

bool PayloadEncoder::copy(const QString &source, ChunkWriter &writer, Result &result)
{
    error.clear();
    UniqueFd fd(-1);
    qint64 size = 0;
    if (!openSource(source, fd, size))
        return false;
    const qint64 copied = writer.copyFrom(fd.get(), source, 0, size, progress);
    if (copied < 0)
        return false; // the writer knows why
    char beyond = 0;
    // Looks for one byte just past the expected end, which would mean that the file has grown. A
    // short copy has already shown a change, so the probe is skipped then.
    const ssize_t more = copied == size ? ::pread(fd.get(), &beyond, 1, off_t(size)) : 0;
    if (more < 0) {
        error = source + QStringLiteral(": ") + systemError();
        return false;
    }
    if (copied != size || more > 0) {
        error = source + QStringLiteral(": the file changed while it was read");
        return false;
    }
    // Emptied so that a reused Result does not keep the digest of an earlier file.
    result.digest.clear();
    result.sourceSize = quint64(size);
    result.payloadSize = size;
    return true;
}

bool PayloadEncoder::encode(const QString &source, int compression, int cipherType, PayloadSink &sink,
                            Result &result)
{
    error.clear();
    if (compression == COMPRESSION_ZLIB_BLOCKS && cipherType != CIPHER_NONE) {
        error = QStringLiteral("zlib blocks cannot be encrypted: the installer reads them as they stand");
        return false;
    }
    std::unique_ptr<CBlockCipher> cipher;
    if (cipherType != CIPHER_NONE) {
        const quint8 *bytes = key.key();
        // The key is checked before the source is opened, and neither cipher is built from one
        // shorter than 8 bytes.
        if (!bytes || key.keyLength() < 8) {
            error = QStringLiteral("no payload key");
            return false;
        }
        if (cipherType == CIPHER_BLOWFISH)
            cipher = std::make_unique<CBlowFish>(bytes);
        else if (cipherType == CIPHER_DES)
            cipher = std::make_unique<CDes>(bytes);
        else {
            error = QStringLiteral("unknown cipher %1").arg(cipherType);
            return false;
        }
    }

    UniqueFd fd(-1);
    qint64 sourceSize = 0;
    if (!openSource(source, fd, sourceSize))
        return false;

    // The stages refer to one another, so each is declared after the one it writes to. They are
    // destroyed in reverse order, and no stage outlives its target.
    CountingSink counted(sink);
    std::unique_ptr<SegmentEncryptor> encryptor;
    PayloadSink *encoded = &counted;
    if (cipher) {
        // The key goes to the encryptor only for derived vectors; otherwise it gets an empty
        // array.
        const QByteArray vectorKey =
            derivedVectors ? QByteArray(reinterpret_cast<const char *>(key.key()), key.keyLength()) : QByteArray();
        encryptor = std::make_unique<SegmentEncryptor>(*cipher, counted, vectorKey);
        encoded = encryptor.get();
    }
    std::unique_ptr<PayloadSink> compressor;
    // Kept beside the owning pointer because errorString() is not part of PayloadSink, and a
    // failure further down still needs it.
    FlacPayloadEncoder *flac = nullptr;
    if (compression == COMPRESSION_ZLIB_BLOCKS) {
        compressor = std::make_unique<ZlibBlockEncoder>(*encoded);
    } else if (compression == COMPRESSION_FLAC) {
        auto encoder = std::make_unique<FlacPayloadEncoder>(*encoded);
        flac = encoder.get();
        // The encoder is told the source size before the first write, so it relies on the size
        // found at opening.
        if (!encoder->start(quint64(sourceSize))) {
            error = source + QStringLiteral(": ") + encoder->errorString();
            return false;
        }
        compressor = std::move(encoder);
    } else if (compression != COMPRESSION_NONE) {
        error = QStringLiteral("unknown compression %1").arg(compression);
        return false;
    }
    PayloadSink &head = compressor ? *compressor : *encoded;

    Md5Digest hash;
    std::unique_ptr<char[]> buffer(new char[ReadSize]);
    quint64 total = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.get(), size_t(ReadSize));
        // A read interrupted by a signal has taken nothing from the file and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = source + QStringLiteral(": ") + systemError();
            return false;
        }
        if (n == 0)
            break;
        // The hash covers the source bytes before any encoding, so it matches the installed file,
        // not the stored payload.
        if (!hash.update(buffer.get(), size_t(n))) {
            error = QStringLiteral("libcrypto cannot compute an MD5");
            return false;
        }
        total += quint64(n);
        if (progress)
            progress(n);
        if (!head.write(buffer.get(), n)) {
            ok = false;
            break;
        }
    }
    // The compressor must finish first, since what it still holds goes into the encryptor, which
    // can close its last segment only after that. The caller's sink is not finished here. After a
    // failed write neither stage is finished.
    ok = ok && (!compressor || compressor->finish()) && (!encryptor || encryptor->finish());
    if (!ok) {
        // Only the FLAC encoder has a reason of its own to give; otherwise `error` stays empty,
        // which tells the caller to ask the sink.
        if (flac && !flac->errorString().isEmpty())
            error = source + QStringLiteral(": ") + flac->errorString();
        return false;
    }
    if (total != quint64(sourceSize)) {
        error = source + QStringLiteral(": the file changed while it was read");
        return false;
    }
    result.digest = hash.result();
    if (result.digest.isEmpty()) {
        error = QStringLiteral("libcrypto cannot compute an MD5");
        return false;
    }
    result.sourceSize = total;
    // Read only after both finish() calls, because the bytes they flush belong to the payload.
    result.payloadSize = counted.count;
    return true;
}
