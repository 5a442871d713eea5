/*
 * Rewrites a package with a fresh integrity chunk directly behind its header. seal() works out
 * which bytes to drop, asks for the new chunk's likely size, and copies the remaining bytes once,
 * hashing them and leaving a zeroed gap of that size. Only then are the digests known, so the
 * chunk is built last, to fit the gap exactly, and written into it. When the output names the
 * input, the new package is written under a temporary name and renamed over the old one at the
 * end.
 */
#include "tools/package_sealer.h"

#include "package/block_table.h"
#include "package/chunk_framing.h"
#include "package/composite_file.h"
#include "package/package_integrity.h"
#include "package/sha256.h"
#include "package/signature_chunk.h"
#include "package/volume_names.h"
#include "tools/covered_digests.h"
#include "tools/signing_identity.h"
#include "tools/volume_output.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

constexpr qint64 CopyBlockSize = 1 << 20;

// Copies one stretch of the input, feeding the same bytes to the output and the digests.
// Successive calls continue one digest stream, so stretches must be copied in package order. A
// length of zero succeeds without touching the input.
bool copyRange(CompositeFile &in, qint64 offset, qint64 length, VolumeOutput &out, CoveredDigests &digests)
{
    if (length == 0)
        return true;
    if (!in.seek(offset))
        return false;
    QByteArray buffer(int(qMin(length, CopyBlockSize)), Qt::Uninitialized);
    while (length > 0) {
        const qint64 n = in.read(buffer.data(), qMin(length, qint64(buffer.size())));
        // A read of 0 bytes before the length is used up counts as a failure, so a short input
        // cannot pass for a complete copy.
        if (n <= 0 || !digests.add(buffer.constData(), n) || !out.write(buffer.constData(), n))
            return false;
        length -= n;
    }
    return true;
}

} // namespace

bool PackageSealer::fail(const QString &reason)
{
    error = reason;
    return false;
}

bool PackageSealer::makeChunk(qint64 covered, const QByteArray &sha256, const SigningIdentity *signer, qint64 framed,
                              bool sizeFixed, QByteArray &chunk, QString &error)
{
    // The record states the total length, which depends on the signature's
    // size (not fixed for every key type): sign until the two agree.
    QByteArray record;
    QByteArray signature;
    // With 1000 covered bytes and a guess of 300 the record states 1300. If the signature then
    // needs 304, a guess that may move becomes 304, the record states 1304 and is signed again; a
    // fixed guess stays 300 and only the signing is repeated. The count starts at 0, so the 65th
    // miss gives up.
    for (int attempt = 0;; ++attempt) {
        record = SignatureChunk::makeRecord(quint64(covered + framed), sha256);
        if (!signer)
            break;
        if (!signer->sign(record, signature, error))
            return false;
        const qint64 needed = SignatureChunk::framedSize(signature.size());
        if (needed == framed)
            break;
        if (attempt == 64) { // each signature lands in one 4-byte fill bucket or the next: a run of misses is rare
            error = QStringLiteral("the signature's size does not settle");
            return false;
        }
        if (!sizeFixed)
            framed = needed;
    }
    // The unsigned path leaves the loop before any size is compared, so the place is checked here.
    if (!signer && framed != SignatureChunk::framedSize(0)) {
        error = QStringLiteral("internal error: the place kept for the integrity chunk has the wrong size");
        return false;
    }
    const QByteArray body = SignatureChunk::makeBody(record, signature);
    // The chunk header states the body's size without the fill bytes that follow it.
    chunk = encodeChunkHeader(SIGNATURE_CHUNK, quint32(body.size())) + body + fillBytes(body.size());
    return true;
}

bool PackageSealer::expectedSize(const SigningIdentity *signer, qint64 &framed, QString &error)
{
    QByteArray signature;
    // Signs a placeholder record just to learn how long a signature comes out; the signature
    // itself is thrown away. Without a signer it stays empty and the size is exact.
    if (signer && !signer->sign(SignatureChunk::makeRecord(0, QByteArray(Sha256::Size, '\0')), signature, error))
        return false;
    framed = SignatureChunk::framedSize(signature.size());
    return true;
}

bool PackageSealer::makeBlockChunk(qint64 covered, quint32 blockSize, const QByteArray &table,
                                   const SigningIdentity *signer, qint64 framed, QByteArray &chunk, QString &error)
{
    // The record holds the digest of the table, not of the data, so one signature over it covers
    // every block hash. It is built once, because the total length cannot change between attempts.
    const QByteArray record = SignatureChunk::makeBlockRecord(quint64(covered + framed), blockSize, Sha256::of(table));
    const qint64 blocks = table.size() / BlockTable::HashSize;
    QByteArray signature;
    // The total length is fixed by the place kept: sign until a signature fits it.
    for (int attempt = 0; signer; ++attempt) {
        if (!signer->sign(record, signature, error))
            return false;
        // A signature shorter than its place is accepted, unlike in makeChunk(), because padding
        // takes up the difference.
        if (SignatureChunk::framedBlockSize(blocks, signature.size()) <= framed)
            break;
        if (attempt == 64) {
            error = QStringLiteral("the signature's size does not settle");
            return false;
        }
    }
    // The rest of the place is zeros at the body's end, with no fill after it.
    const qint64 bodySize = framed - ChunkHeaderSize;
    // What the body has left after its other parts: with a body of 500 bytes and parts adding up
    // to 488, the padding is 12.
    const qint64 padding = bodySize - (SignatureChunk::BlockRecordSize + 8 + blocks * BlockTable::HashSize + signature.size());
    // The chunk must fill its place to the byte, since the data behind it is already written. A
    // place that is no multiple of 4, too small, or larger than the permitted padding can fill is
    // refused.
    if (framed % 4 != 0 || padding < 0 || padding > SignatureChunk::MaxPadding
        || SignatureChunk::framedBlockSize(blocks, signature.size(), padding) != framed) {
        error = QStringLiteral("internal error: the place kept for the integrity chunk has the wrong size");
        return false;
    }
    const QByteArray body = SignatureChunk::makeBlockBody(record, table, signature, padding);
    chunk = encodeChunkHeader(SIGNATURE_CHUNK, quint32(body.size())) + body + fillBytes(body.size());
    return true;
}

bool PackageSealer::expectedBlockSize(const SigningIdentity *signer, qint64 blocks, qint64 &framed, QString &error)
{
    QByteArray signature;
    if (signer
        && !signer->sign(SignatureChunk::makeBlockRecord(0, BlockTable::DefaultBlockSize, QByteArray(Sha256::Size, '\0')),
                         signature, error))
        return false;
    // An ECDSA signature's DER length varies by a few bytes from one signing to
    // the next: room for a longer one, the rest of the place left as zeros.
    const qint64 slack = signer ? 16 : 0;
    // If the trial signature has 1000 bytes, room for 1016 is kept; a later one of 1003 fits and
    // leaves at least 13 bytes to pad.
    framed = SignatureChunk::framedBlockSize(blocks, signature.size() + slack);
    return true;
}

bool PackageSealer::seal(const QString &input, const QString &output, qint64 volumeSize)
{
    written.clear();
    error.clear();
    CompositeFile in;
    in.setFileName(input);
    if (in.volumeCount() == 0 || !in.open(QIODevice::ReadOnly))
        return fail(input + QStringLiteral(": cannot open the package"));

    // The old chunk is checked on the way: a version 2 table by every read, a
    // version 1 digest once the copy is done.
    IntegrityReport report;
    // Both ends are 0 unless dropKeptPlace() was called, so an empty range means an ordinary
    // package that has to be inspected.
    const bool kept = keptEnd > keptStart;
    if (kept) // the builder's own output: the zeros kept are no chunks to walk
        report.headerEnd = keptStart;
    else if (!PackageIntegrity::inspect(in, report))
        return fail(input + QStringLiteral(": ") + report.refusal);
    if (report.headerEnd < 0)
        return fail(input + QStringLiteral(": no header chunk to place the integrity chunk after"));
    const qint64 size = in.size();
    // The length is compared before anything is written, so a cut or extended package is refused
    // without creating output.
    if (report.hasChunk && report.recordedLength != quint64(size))
        return fail(input + QStringLiteral(": the package is %1 bytes long, its integrity chunk records %2 (cut or extended)")
                                .arg(size)
                                .arg(report.recordedLength));

    // The bytes kept: everything but an earlier integrity chunk.
    qint64 cutStart = report.hasChunk ? report.chunkOffset : report.headerEnd;
    // Without an old chunk the range is empty and nothing is dropped. With 10000 bytes and an old
    // chunk of 300 at offset 200, bytes 200 to 499 go and 9700 remain covered.
    qint64 cutEnd = report.hasChunk ? report.chunkOffset + report.chunkLength : report.headerEnd;
    if (kept) {
        if (keptEnd > size)
            return fail(input + QStringLiteral(": internal error: the place kept lies beyond the package"));
        cutEnd = keptEnd;
    }
    const qint64 covered = size - (cutEnd - cutStart);
    const quint32 blockSize = BlockTable::DefaultBlockSize;
    qint64 framed = 0;
    const bool blocks = version == SignatureChunk::BlockFormatVersion;
    if (!(blocks ? expectedBlockSize(signer, BlockTable::blocksFor(covered, blockSize), framed, error)
                 : expectedSize(signer, framed, error)))
        return false;

    // Replacing the input: write beside it, rename when complete.
    const QString base = packageBaseOf(output).isEmpty() ? output : packageBaseOf(output);
    // Absolute paths are compared, so a relative and a full spelling of the same name both count
    // as replacing the input.
    const bool inPlace = QFileInfo(base).absoluteFilePath() == QFileInfo(in.fileName()).absoluteFilePath();
    const QString target = inPlace ? base + QStringLiteral(".tmp") : base;
    VolumeOutput out;
    if (!out.open(target, volumeSize))
        return fail(out.errorString());
    // The digest over all bytes is needed to write version 1, or to check an old chunk that has no
    // block table. Otherwise the block hashes are enough.
    CoveredDigests digests(blockSize, !blocks || (report.hasChunk && !report.table));
    QByteArray sha;
    QByteArray chunk;
    // The order of these steps is the layout of the new package. The zeroed place goes to the
    // output but not to the digests, which cover everything except the chunk.
    bool ok = copyRange(in, 0, cutStart, out, digests) && out.write(QByteArray(int(framed), '\0').constData(), framed)
        && copyRange(in, cutEnd, size - cutEnd, out, digests) && digests.finish(sha);
    QString why;
    if (!ok) {
        // A failed check of the old block table also surfaces as a failed read, so it is asked for
        // first. If the output has no error either, the input could not be read.
        why = !in.verifyFailure().isEmpty() ? input + QStringLiteral(": ") + in.verifyFailure()
            : out.errorString().isEmpty()   ? input + QStringLiteral(": cannot be read")
                                            : out.errorString();
    } else if (report.hasChunk && !report.table && sha != report.sha256) {
        // Without this comparison a damaged version 1 package would get a new digest that matches
        // the damage.
        why = input + QStringLiteral(": SHA-256 mismatch: the package is damaged");
        ok = false;
    } else {
        // The size is passed as fixed: the place is already in the output, with data behind it.
        ok = blocks ? makeBlockChunk(covered, blockSize, digests.blockTable(), signer, framed, chunk, why)
                    : makeChunk(covered, sha, signer, framed, true, chunk, why);
        if (ok && !out.writeAt(cutStart, chunk.constData(), chunk.size()))
            why = out.errorString();
        ok = ok && out.close();
        if (!ok && why.isEmpty())
            why = out.errorString();
    }
    if (!ok) {
        out.discard();
        return fail(why);
    }
    in.close();
    if (!inPlace) {
        written = out.volumePaths();
        return true;
    }

    const QStringList temporary = out.volumePaths();
    for (int i = 0; i < temporary.size(); ++i) {
        const QString name = volumeSize > 0 ? volumeName(base, i + 1) : base;
        // On POSIX systems std::rename replaces an existing file, while QFile::rename refuses to.
        // Names are added one by one, so after a failure volumes() lists the files already
        // replaced.
        if (std::rename(QFile::encodeName(temporary.at(i)).constData(), QFile::encodeName(name).constData()) != 0)
            return fail(name + QStringLiteral(": cannot be replaced"));
        written << name;
    }
    // Volumes of the old package beyond the new count (or beside a single file).
    for (const QString &stale : continuationsOf(base, int(written.size()))) {
        if (!QFile::remove(stale))
            return fail(stale + QStringLiteral(": cannot remove this volume of the old package"));
    }
    // This call puts its reason straight into error, so fail() is not needed.
    return VolumeOutput::removeOtherForm(base, volumeSize, error);
}
