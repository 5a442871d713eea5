/*
 * Decides whether a package is accepted, by the integrity chunk it carries. inspect() walks the
 * chunk headers, insists on a single integrity chunk right behind the first header chunk and
 * copies its fields into the report. check() starts with inspect(), then compares the length, the
 * signature if there is a keyring, and finally the content, stopping at the first refusal. Content
 * is checked block by block on several threads when the chunk has a block table, else as one
 * SHA-256 over everything around the chunk. The report carries the results between these steps,
 * along with the passed checks and the reason of a refusal.
 */
#include "package/package_integrity.h"

#include "core/cpu_cores.h"
#include "package/block_table.h"
#include "package/chunk.h"
#include "package/chunk_framing.h"
#include "package/composite_file.h"
#include "package/keyring.h"
#include "package/sha256.h"
#include "package/signature_chunk.h"

#include "package/verified_blocks.h"
#include "core/worker_thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Upper limit of hashRange()'s buffer, so the memory needed does not grow with the package.
constexpr qint64 HashBlockSize = 1 << 20;

// Returns false in every case, so a caller can record the reason and fail in one statement.
bool refuse(IntegrityReport &report, const QString &reason)
{
    report.refusal = reason;
    return false;
}

} // namespace

// True means that the chunk was read or that there is none (hasChunk tells which), not that
// anything was verified. The position of `package` is moved, and with a block table its reads are
// checked from then on.
bool PackageIntegrity::inspect(CompositeFile &package, IntegrityReport &report)
{
    report = IntegrityReport();
    // The chunk headers as every walk sees them, up to the first body that
    // runs past the end (beyond it the bytes are not chunks).
    std::vector<qint64> found;
    bool afterHeader = false;
    quint32 type = 0;
    quint32 size = 0;
    bool more = package.seek(PackageLeadInSize);
    while (more) {
        // Taken before the header is read, because reading it moves the position.
        const qint64 offset = package.pos();
        if (!Chunk::readChunkHeader(package, type, size))
            break;
        // `afterHeader` still describes the previous chunk here, so chunkOffset is stored only for
        // a first integrity chunk that directly follows the first header chunk.
        if (type == SIGNATURE_CHUNK) {
            found.push_back(offset);
            if (afterHeader && found.size() == 1)
                report.chunkOffset = offset;
        }
        // Updated after the test above so that it serves the next round. Once headerEnd is stored,
        // later header chunks no longer count.
        afterHeader = type == HEADER_CHUNK && report.headerEnd < 0;
        more = Chunk::skipChunk(package, size);
        if (afterHeader)
            report.headerEnd = more ? package.pos() : -1;
        if (more && type == SIGNATURE_CHUNK && offset == report.chunkOffset)
            report.chunkLength = package.pos() - offset;
    }
    if (found.empty())
        return true;
    report.hasChunk = true;
    if (found.size() > 1)
        return refuse(report, QStringLiteral("two integrity chunks (at offsets %1 and %2)").arg(found[0]).arg(found[1]));
    // For an integrity chunk anywhere else chunkOffset was not stored by the walk, so it differs
    // from the offset found.
    if (report.chunkOffset != found[0])
        return refuse(report, QStringLiteral("the integrity chunk at offset %1 is not right after the header chunk")
                                  .arg(found[0]));

    // The walk has moved past the chunk, so its header is read again to leave the position at the
    // body, with the declared size put in the context for install().
    SignatureChunk chunk;
    ExtractionContext context;
    if (!package.seek(report.chunkOffset) || !Chunk::readChunkHeader(package, type, size))
        return refuse(report, QStringLiteral("the integrity chunk cannot be read"));
    context.chunkSize = size;
    if (!chunk.install(package, context))
        return refuse(report, chunk.problem());
    report.formatVersion = chunk.formatVersion();
    // The recorded length is that of the whole package, and the hash cannot cover the chunk that
    // holds it. With 10000 bytes recorded and a framed chunk of 600, the covered length is 9400.
    report.chunkLength = framedSize(size);
    report.recordedLength = chunk.totalLength();
    report.coveredLength = qint64(chunk.totalLength()) - report.chunkLength;
    report.sha256 = chunk.sha256();
    report.signature = chunk.signature();
    report.record = chunk.record();
    // The table is shared by the report and the package, so it stays valid for checked reads after
    // the report is gone.
    if (report.formatVersion == SignatureChunk::BlockFormatVersion) {
        auto table = std::make_shared<BlockTable>();
        table->blockSize = chunk.blockSize();
        table->coveredLength = report.coveredLength;
        table->chunkOffset = report.chunkOffset;
        table->hashes = chunk.table();
        // The chunk as parsed: its bytes follow from its fields, whatever the medium serves later.
        table->chunkBytes = encodeChunkHeader(SIGNATURE_CHUNK, size)
            + SignatureChunk::makeBlockBody(chunk.record(), chunk.table(), chunk.signature(), chunk.padding()) + fillBytes(size);
        report.blockSize = table->blockSize;
        report.blockCount = table->blockCount();
        report.table = table;
        package.verifyWith(table);
    }
    // This name is only what the signature claims; check() lets Keyring::verify() overwrite it
    // when there is a keyring.
    if (report.isSigned()) {
        report.signer = Keyring::claimedSigner(report.signature);
        if (report.signer.isEmpty())
            report.signer = QStringLiteral("(unreadable)");
    }
    return true;
}

// Adds to `*progress` without resetting it, so one counter can run on over several ranges; a null
// pointer is allowed.
bool PackageIntegrity::hashRange(CompositeFile &package, qint64 offset, qint64 length, Sha256 &sha, qint64 *progress)
{
    return hashRange(package, offset, length, sha, [progress](qint64 n) {
        if (progress)
            *progress += n;
    });
}

// Feeds the range to `sha` without finishing it, so that consecutive calls make one digest over
// separate ranges. A package that ends inside the range is a failure, and `sha` then holds a
// partial input.
bool PackageIntegrity::hashRange(CompositeFile &package, qint64 offset, qint64 length, Sha256 &sha,
                                 const std::function<void(qint64)> &hashed)
{
    if (length == 0)
        return true;
    if (!package.seek(offset))
        return false;
    // A range of 2500000 bytes gets a 1048576-byte buffer, and full reads take 1048576, 1048576
    // and 402848 bytes. A read may return less, so the remainder is reduced by `n` and not by the
    // amount asked for.
    QByteArray buffer(int(qMin(length, HashBlockSize)), Qt::Uninitialized);
    while (length > 0) {
        const qint64 n = package.read(buffer.data(), qMin(length, qint64(buffer.size())));
        if (n <= 0 || !sha.add(buffer.constData(), n))
            return false;
        length -= n;
        if (hashed)
            hashed(n);
    }
    return true;
}

// Runs the same loop on the calling thread and on `threads` - 1 helpers, so a count of 1 or less
// still checks every block. `why` is written only on failure.
bool PackageIntegrity::checkBlocks(const CompositeFile &package, const BlockTable &table, int threads,
                                   const std::function<void(qint64)> &hashed, QString &why)
{
    // Blocks are taken in order, so every block before a failing one has
    // been checked by the time the workers stop: the lowest failure is the first.
    std::atomic<qint64> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    qint64 firstBad = -1;
    const auto work = [&] {
        // One buffer per worker, since blocks are loaded at the same time outside the lock.
        std::vector<char> buffer(table.blockSize);
        for (;;) {
            // The atomic increment gives each block number to exactly one worker.
            const qint64 block = next.fetch_add(1);
            if (block >= table.blockCount() || stop.load())
                return;
            QString reason;
            const bool ok = VerifiedBlocks::load(table, package, block, buffer.data(), reason);
            // The lock guards `firstBad` and `why`, and also makes the calls of `hashed` follow
            // one another, so the callback may add to a plain counter.
            std::lock_guard<std::mutex> held(lock);
            // Workers can finish out of order: if block 7 fails first and block 5 after it, block
            // 5 replaces both the number and the reason.
            if (!ok && (firstBad < 0 || block < firstBad)) {
                firstBad = block;
                why = reason;
                stop = true;
            }
            if (ok && hashed)
                hashed(table.blockLength(block));
        }
    };
    std::vector<std::unique_ptr<WorkerThread>> helpers;
    for (int i = 1; i < threads; ++i)
        helpers.push_back(std::make_unique<WorkerThread>(work));
    work();
    // The work uses this function's locals by reference, so the helpers have to be finished before
    // `firstBad` is read and the locals go away.
    helpers.clear();
    return firstBad < 0;
}

bool PackageIntegrity::check(CompositeFile &package, const Keyring *keyring, IntegrityReport &report,
                             qint64 *progress, bool firstPass)
{
    return check(package, keyring, report, [progress](qint64 n) {
        if (progress)
            *progress += n;
    }, firstPass);
}

// A null `keyring` means that no signature is required. `firstPass` matters only for a package
// with a block table: if false, its blocks are not hashed here but left to the checked reads.
bool PackageIntegrity::check(CompositeFile &package, const Keyring *keyring, IntegrityReport &report,
                             const std::function<void(qint64)> &hashed, bool firstPass)
{
    if (!inspect(package, report))
        return false;
    // Without a keyring such a package is accepted with nothing in `passed`; with one, a missing
    // chunk must not be a way round the signature.
    if (!report.hasChunk) {
        if (keyring)
            return refuse(report, QStringLiteral("the package carries no integrity chunk; the keyring requires a signed package"));
        return true;
    }

    // Comparing lengths first reports a cut or extended package at once, before any content is
    // hashed.
    const qint64 actual = package.size();
    if (report.recordedLength != quint64(actual))
        return refuse(report, QStringLiteral("the package is %1 bytes long, its integrity chunk records %2 (cut or extended)")
                                  .arg(actual)
                                  .arg(report.recordedLength));
    report.passed << QStringLiteral("covered length: %1 bytes").arg(report.coveredLength);

    // The signature covers only the record: settle trust before reading the rest.
    if (keyring && report.formatVersion == SignatureChunk::FormatVersion)
        return refuse(report, QStringLiteral("the package's integrity chunk is version 1, which a device with a "
                                             "keyring no longer accepts: the package must be re-signed "
                                             "(vex-pkg-tool sign writes version 2)"));
    if (keyring) {
        if (!report.isSigned())
            return refuse(report, QStringLiteral("the package is not signed; the keyring requires a signature"));
        QString error;
        if (!keyring->verify(report.record, report.signature, report.signer, error))
            return refuse(report, error);
    }

    // Leaving the blocks for later relies on inspect() having called verifyWith(), so the package
    // must then be read through this same CompositeFile, without a close() in between.
    if (report.table) {
        if (firstPass) {
            QString why;
            if (!checkBlocks(package, *report.table, availableCores(), hashed, why))
                return refuse(report, why);
            report.passed << QStringLiteral("SHA-256 OK");
        } else {
            report.passed << QStringLiteral("SHA-256 of each block checked as it is read");
        }
        return accepted(keyring, report);
    }

    Sha256 sha;
    QByteArray digest;
    // The digest leaves out the chunk itself. With a chunk of 600 bytes at offset 200 in a package
    // of 10000, bytes 0 to 199 and 800 to 9999 are hashed in this order, 9400 in all.
    const qint64 chunkEnd = report.chunkOffset + report.chunkLength;
    if (!hashRange(package, 0, report.chunkOffset, sha, hashed)
        || !hashRange(package, chunkEnd, actual - chunkEnd, sha, hashed) || !sha.finish(digest))
        return refuse(report, QStringLiteral("the package cannot be read to compute its SHA-256"));
    if (digest != report.sha256)
        return refuse(report, QStringLiteral("SHA-256 mismatch: the package is damaged"));
    report.passed << QStringLiteral("SHA-256 OK");
    return accepted(keyring, report);
}

// Comes last, after the content check. With a keyring, check() gets here only when verify() has
// succeeded, which is what signatureVerified stands for; without one the signer is reported as
// unchecked and the package is still accepted.
bool PackageIntegrity::accepted(const Keyring *keyring, IntegrityReport &report)
{
    if (keyring) {
        report.signatureVerified = true;
        report.passed << QStringLiteral("signature OK, signer: ") + report.signer;
    } else if (report.isSigned()) {
        report.passed << QStringLiteral("signature not checked (no keyring), signer: ") + report.signer;
    }
    return true;
}
