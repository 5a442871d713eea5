/*
 * Decodes a payload in the package and digests what comes out, as the installer would end up with
 * it. Both public digest calls seek to the payload and hand over to one of three paths: stored or
 * encrypted bytes, zlib blocks, or FLAC by way of a temporary file. Each path passes its decoded
 * blocks through take(), which feeds the hash and then the sink, and fills in the digests once the
 * whole payload has decoded. The error, warning and SHA-256 are members, so they have to be read
 * before the next call.
 */
#include "tools/payload_check.h"

#include "package/chunk.h"
#include "package/composite_file.h"
#include "payload/flac_extraction.h"
#include "payload/processing_strategy.h"
#include "payload/zlib_block_stream.h"
#include "tools/keyed_decryption_strategy.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace {

// Any code but CIPHER_NONE yields a KeyedDecryptionStrategy, unknown codes included. flacPath
// depends on that for its static_cast, and cipherProblem names an unknown code once decoding has
// failed.
std::unique_ptr<ProcessingStrategy> strategyFor(int cipher, KeyProvider &key)
{
    if (cipher == CIPHER_NONE)
        return std::make_unique<ReadingStrategy>();
    return std::make_unique<KeyedDecryptionStrategy>(cipher, key);
}

// Called after a failure, to tell an unknown code from a wrong key or damaged data. consumed is
// the number of payload bytes used up before the failing segment, so 0 means the first one.
QString cipherProblem(int cipher, qint64 consumed)
{
    if (cipher != CIPHER_BLOWFISH && cipher != CIPHER_DES)
        return QStringLiteral("unknown cipher code %1").arg(cipher);
    return QStringLiteral("the encrypted segment at payload byte %1 does not decrypt (wrong key or damaged data)")
        .arg(consumed);
}

QString tooLong(qint64 limit)
{
    return QStringLiteral("the payload decodes to more than its installed size of %1 bytes, which the installer refuses")
        .arg(limit);
}

} // namespace

// MD5 of the content, and its SHA-256 when asked for.
class PayloadCheck::ContentHash
{
public:
    explicit ContentHash(bool withSha256)
    {
        if (withSha256)
            sha.emplace(QCryptographicHash::Sha256);
    }
    void add(QByteArrayView bytes)
    {
        md5.addData(bytes);
        if (sha)
            sha->addData(bytes);
    }
    void finish(QByteArray &md5Out, QByteArray &sha256Out) const
    {
        md5Out = md5.result();
        sha256Out = sha ? sha->result() : QByteArray();
    }

private:
    QCryptographicHash md5{QCryptographicHash::Md5};
    std::optional<QCryptographicHash> sha;
};

// sinkFailed is kept apart from error because blockStream has to tell a refusal by the sink, whose
// reason must stand, from the other ways a decode stops.
bool PayloadCheck::take(ContentHash &hash, QByteArrayView block)
{
    hash.add(block);
    if (!contentSink)
        return true;
    QString sinkError;
    if (contentSink(block, sinkError))
        return true;
    error = sinkError;
    sinkFailed = true;
    return false;
}

bool PayloadCheck::plainDigest(CompositeFile &package, qint64 offset, qint64 length, QByteArray &md5)
{
    quint64 size = 0;
    error.clear();
    sinkFailed = false;
    lastSha256.clear();
    if (!package.seek(offset))
        return false;
    return copyPath(package, length, CIPHER_NONE, md5, size);
}

bool PayloadCheck::decodedDigest(CompositeFile &package, qint64 offset, qint64 length, int compression, int cipher,
                                 QByteArray &md5, quint64 &size, qint64 outputLimit)
{
    error.clear();
    warning.clear();
    sinkFailed = false;
    lastSha256.clear();
    if (!package.seek(offset)) {
        error = QStringLiteral("the payload lies outside the package");
        return false;
    }
    switch (compression) {
    case COMPRESSION_NONE:
        return copyPath(package, length, cipher, md5, size);
    case COMPRESSION_ZLIB_BLOCKS:
        return blockStream(package, offset, length, md5, size, outputLimit);
    case COMPRESSION_FLAC:
        return flacPath(package, length, cipher, md5, size, outputLimit);
    default:
        error = QStringLiteral("unknown compression code %1").arg(compression);
        return false;
    }
}

// The installer's copy path: strategy blocks until the payload is used up.
bool PayloadCheck::copyPath(CompositeFile &package, qint64 length, int cipher, QByteArray &md5, quint64 &size)
{
    const std::unique_ptr<ProcessingStrategy> strategy = strategyFor(cipher, key);
    ReaderAdapter<CompositeFile> reader(package);
    std::unique_ptr<char[]> buffer(new char[size_t(strategy->blockSize())]);
    ContentHash hash(withSha256);
    qint64 remaining = length;
    size = 0;
    // process has to lower remaining by what it takes, since nothing else here moves the loop on.
    // A length of 0 skips the loop and gives the digest of empty content.
    while (remaining > 0) {
        // Taken before the call, which changes remaining: with length 100 and 60 remaining, a
        // failure is reported at payload byte 40.
        const qint64 consumed = length - remaining;
        const qint64 produced = strategy->process(reader, remaining, buffer.get());
        if (produced <= 0) {
            error = cipher == CIPHER_NONE ? QStringLiteral("the package ends inside the payload")
                                          : cipherProblem(cipher, consumed);
            return false;
        }
        if (!take(hash, QByteArrayView(buffer.get(), produced)))
            return false;
        size += quint64(produced);
    }
    hash.finish(md5, lastSha256);
    return true;
}

// The installer's own decoder. It takes the end record whatever size it
// declares and stops there, so an end record with a size, or bytes after it,
// decode all the same; they are only a warning, since the installer then
// reads the next chunk header at that point.
bool PayloadCheck::blockStream(CompositeFile &package, qint64 offset, qint64 length, QByteArray &md5, quint64 &size,
                               qint64 outputLimit)
{
    using namespace ZlibBlockStream;
    ContentHash hash(withSha256);
    const qint64 end = offset + length;
    size = 0;
    bool tooMuch = false;
    const Result result = decode(package, end, [&](const QByteArray &plain) {
        // Tested before the block is hashed or handed on, so the sink gets nothing past the limit.
        // With a limit of 100 and 80 bytes so far, a block of 30 makes 110 and stops the decode;
        // one of 20 just fits.
        if (outputLimit >= 0 && qint64(size) + plain.size() > outputLimit) {
            tooMuch = true;
            return false;
        }
        if (!take(hash, plain))
            return false;
        size += quint64(plain.size());
        return true;
    });
    // Records are located by package offset but reported from the payload's start: one at 1040 in
    // a payload at 1000 is at byte 40.
    const qint64 at = result.recordAt - offset;
    switch (result.outcome) {
    case Outcome::Ended:
        if (result.size != 0)
            warning = QStringLiteral("the zlib end record declares %1 byte(s), which the installer ignores")
                          .arg(result.size);
        // Relies on decode leaving the package right after the end record. For 500 bytes at offset
        // 1000, a position of 1490 gives a warning naming byte 490 of 500.
        if (package.pos() != end) {
            if (!warning.isEmpty())
                warning += QStringLiteral("; ");
            warning += QStringLiteral("the zlib block stream ends at payload byte %1 of %2, where the "
                                      "installer reads the next chunk header")
                           .arg(package.pos() - offset)
                           .arg(length);
        }
        hash.finish(md5, lastSha256);
        return true;
    case Outcome::NoEndRecord:
        error = QStringLiteral("the zlib block stream has no end record");
        return false;
    case Outcome::DamagedRecord:
        error = QStringLiteral("zlib record %1 at payload byte %2 is damaged (type %3, size %4)")
                    .arg(result.record)
                    .arg(at)
                    .arg(result.type)
                    .arg(result.size);
        return false;
    case Outcome::PackageEnds:
    case Outcome::SinkFailed:
        // The lambda returns false both for a refusing sink and for too much output. take() has
        // already set the sink's reason, which must not be overwritten; tooMuch separates the
        // limit from a package cut short.
        if (!sinkFailed)
            error = tooMuch ? tooLong(outputLimit) : QStringLiteral("the package ends inside the payload");
        return false;
    case Outcome::NotUncompressing:
        error = QStringLiteral("zlib block %1 at payload byte %2 does not uncompress").arg(result.record).arg(at);
        return false;
    }
    return false;
}

// The installer's own FLAC path, into a private temporary file.
bool PayloadCheck::flacPath(CompositeFile &package, qint64 length, int cipher, QByteArray &md5, quint64 &size,
                            qint64 outputLimit)
{
    // Removed with its contents on every return below. Declared before file, it outlives the open
    // handle.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary directory for decoding FLAC: ") + dir.errorString();
        return false;
    }
    const QString path = dir.filePath(QStringLiteral("payload.raw"));
    const std::unique_ptr<ProcessingStrategy> strategy = strategyFor(cipher, key);
    // Checked before extraction, whose plain false could not tell an unknown cipher from a bad
    // stream. Nothing has been read yet, hence position 0.
    if (cipher != CIPHER_NONE && !static_cast<KeyedDecryptionStrategy *>(strategy.get())->blockCipher()) {
        error = cipherProblem(cipher, 0);
        return false;
    }
    if (!extractFlacPayload(package, quint32(length), path, *strategy, nullptr, outputLimit)) {
        error = cipher == CIPHER_NONE
            ? QStringLiteral("the FLAC stream does not decode")
            : QStringLiteral("the FLAC stream does not decode (or does not decrypt: wrong key or damaged data)");
        // extractFlacPayload answers just true or false, so with a limit set the message has to
        // offer the overrun as another possible cause.
        if (outputLimit >= 0)
            error += QStringLiteral(", or it decodes to more than its installed size of %1 bytes").arg(outputLimit);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    ContentHash hash(withSha256);
    for (;;) {
        const QByteArray block = file.read(1 << 20);
        // An empty block means either the end of the file or a read error; file.error() after the
        // loop tells which.
        if (block.isEmpty())
            break;
        if (!take(hash, block))
            return false;
    }
    if (file.error() != QFileDevice::NoError) {
        error = path + QStringLiteral(": cannot read the decoded samples");
        return false;
    }
    size = quint64(file.size());
    hash.finish(md5, lastSha256);
    return true;
}
