/*
 * Rewrites a package with a fresh integrity chunk placed after its header, or in the place of an
 * earlier one. seal() checks the input, works out which bytes stay, has makeChunk() build the
 * chunk for them, then copies front, chunk and rest through VolumeOutput. Output that replaces the
 * input goes to temporary names first and is renamed once it is complete. The chunk is built
 * before any output is opened, so a signing failure leaves nothing to clean up.
 */
#include "tools/package_sealer.h"

#include "package/chunk_framing.h"
#include "package/composite_file.h"
#include "package/package_integrity.h"
#include "package/sha256.h"
#include "package/signature_chunk.h"
#include "package/volume_names.h"
#include "tools/signing_identity.h"
#include "tools/volume_output.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

// 1 << 20 is 1048576 bytes, the largest block held in memory during a copy.
constexpr qint64 CopyBlockSize = 1 << 20;

// Seeks once and then reads on in sequence: 2.5 MiB goes as two full blocks and a half one. False
// does not tell which side failed; seal() finds that out from the output's error string.
bool copyRange(CompositeFile &in, qint64 offset, qint64 length, VolumeOutput &out)
{
    // Nothing to copy means no seek either, for instance when the cut reaches the end of the
    // package.
    if (length == 0)
        return true;
    if (!in.seek(offset))
        return false;
    QByteArray buffer(int(qMin(length, CopyBlockSize)), Qt::Uninitialized);
    while (length > 0) {
        const qint64 n = in.read(buffer.data(), qMin(length, qint64(buffer.size())));
        // A read of 0 bytes before the length is used up counts as a failure; otherwise the loop
        // would never end.
        if (n <= 0 || !out.write(buffer.constData(), n))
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
    for (int attempt = 0;; ++attempt) {
        // Built anew on each pass because the total may have moved. With 1000 covered bytes and a
        // guess of 200 the record says 1200; if the signature then needs 204, the next pass signs
        // 1204.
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
        // With a fixed size the guess stays, and the next pass signs the same total again in the
        // hope of a signature that fits.
        if (!sizeFixed)
            framed = needed;
    }
    // The unsigned path leaves the loop without comparing sizes, so a wrong guess has to be caught
    // here: the record would state a total the package does not have.
    if (!signer && framed != SignatureChunk::framedSize(0)) {
        error = QStringLiteral("internal error: the place kept for the integrity chunk has the wrong size");
        return false;
    }
    const QByteArray body = SignatureChunk::makeBody(record, signature);
    // The header states the body's size without the fill bytes, which are counted only in the
    // framed size.
    chunk = encodeChunkHeader(SIGNATURE_CHUNK, quint32(body.size())) + body + fillBytes(body.size());
    return true;
}

// Signs a placeholder record just to measure the signature. Signatures can differ in size from one
// run to the next, so the result is a guess for makeChunk(), not a promise.
bool PackageSealer::expectedSize(const SigningIdentity *signer, qint64 &framed, QString &error)
{
    QByteArray signature;
    if (signer && !signer->sign(SignatureChunk::makeRecord(0, QByteArray(Sha256::Size, '\0')), signature, error))
        return false;
    framed = SignatureChunk::framedSize(signature.size());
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

    IntegrityReport report;
    // An earlier chunk has to match before it is replaced; otherwise damaged bytes would get a
    // new, matching digest.
    if (!PackageIntegrity::check(in, nullptr, report))
        return fail(input + QStringLiteral(": ") + report.refusal);
    if (report.headerEnd < 0)
        return fail(input + QStringLiteral(": no header chunk to place the integrity chunk after"));

    // The bytes kept: everything but an earlier integrity chunk.
    const qint64 size = in.size();
    // The range left out of the copy. A chunk of 200 bytes at offset 64 in a package of 10000
    // gives 64 to 264, so 9800 bytes are covered. Without a chunk the range is empty and lies at
    // the header's end, so all bytes are kept.
    const qint64 cutStart = report.hasChunk ? report.chunkOffset : report.headerEnd;
    const qint64 cutEnd = report.hasChunk ? report.chunkOffset + report.chunkLength : report.headerEnd;
    QByteArray sha = report.sha256;
    if (!report.hasChunk) {
        Sha256 hash;
        if (!PackageIntegrity::hashRange(in, 0, size, hash) || !hash.finish(sha))
            return fail(input + QStringLiteral(": cannot be read"));
    }
    const qint64 covered = size - (cutEnd - cutStart);

    QByteArray chunk;
    if (!makeChunk(covered, sha, signer, SignatureChunk::framedSize(0), false, chunk, error))
        return false;

    // Replacing the input: write beside it, rename when complete.
    const QString base = packageBaseOf(output).isEmpty() ? output : packageBaseOf(output);
    const bool inPlace = QFileInfo(base).absoluteFilePath() == QFileInfo(in.fileName()).absoluteFilePath();
    const QString target = inPlace ? base + QStringLiteral(".tmp") : base;
    VolumeOutput out;
    if (!out.open(target, volumeSize))
        return fail(out.errorString());
    // The order of these calls is the order of the bytes in the new package. close() belongs to
    // the condition, so the renames below start only after the output has been finished without
    // error.
    if (!copyRange(in, 0, cutStart, out) || !out.write(chunk.constData(), chunk.size())
        || !copyRange(in, cutEnd, size - cutEnd, out) || !out.close()) {
        const QString why = out.errorString().isEmpty() ? input + QStringLiteral(": cannot be read") : out.errorString();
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
        // Volume numbers count from 1, so the first temporary file, at index 0, becomes volume 1.
        const QString name = volumeSize > 0 ? volumeName(base, i + 1) : base;
        // std::rename replaces an existing file on POSIX systems, whereas QFile::rename refuses
        // to. Names already replaced stay in `written` if a later one fails.
        if (std::rename(QFile::encodeName(temporary.at(i)).constData(), QFile::encodeName(name).constData()) != 0)
            return fail(name + QStringLiteral(": cannot be replaced"));
        written << name;
    }
    // Volumes of the old package beyond the new count (or beside a single file).
    for (const QString &stale : continuationsOf(base, int(written.size()))) {
        if (!QFile::remove(stale))
            return fail(stale + QStringLiteral(": cannot remove this volume of the old package"));
    }
    return VolumeOutput::removeOtherForm(base, volumeSize, error);
}
