/*
 * Reads the body of a package's integrity chunk in either of its two formats and builds the same
 * bytes for a writer. install clears the last result, reads the version, then parses the version 1
 * layout itself or hands over to readBlockBody; both paths end by rebuilding the record the
 * signature covers. A refusal goes through fail, which keeps the reason for problem(). The
 * signature is only extracted here, not checked, and the covered package bytes are not hashed.
 */
#include "package/signature_chunk.h"

#include "package/block_table.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "package/sha256.h"

#include <algorithm>

namespace {

void appendLittleEndian(QByteArray &out, quint64 value, int bytes)
{
    // Lowest byte first whatever the host's byte order: 258 in 4 bytes becomes 02 01 00 00. Bits
    // above the given width are dropped.
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

QString tooLargeSignature(quint32 size)
{
    return QStringLiteral("the integrity chunk's signature field of %1 bytes is larger than %2 bytes")
        .arg(size)
        .arg(SignatureChunk::MaxSignatureSize);
}

} // namespace

SignatureChunk::SignatureChunk() : Chunk(int(SIGNATURE_CHUNK)) {}

bool SignatureChunk::fail(const QString &reason)
{
    why = reason;
    return false;
}

bool SignatureChunk::install(CompositeFile &package, ExtractionContext &context)
{
    version = 0;
    length = 0;
    block = 0;
    digest.clear();
    hashes.clear();
    cms.clear();
    signedRecord.clear();
    zeros = 0;
    why.clear();
    chunkSize = quint32(context.chunkSize);

    const qint64 bodySize = context.chunkSize;
    const QString doesNotFit = QStringLiteral("integrity chunk body of %1 bytes does not fit").arg(bodySize);
    // Nothing the body states is read beyond what the package holds.
    const qint64 room = package.size() - package.pos();
    if (bodySize > room)
        return fail(doesNotFit);
    BodyReader body(package, bodySize);
    if (!body.readInt(version))
        return fail(doesNotFit);
    if (version == BlockFormatVersion) {
        if (!readBlockBody(body, bodySize))
            return false;
        skipFill(package, bodySize);
        return true;
    }
    if (version != FormatVersion)
        return fail(QStringLiteral("integrity chunk format version %1 is not supported").arg(version));
    quint32 signatureSize = 0;
    if (!body.readInt(length) || !body.readBytes(digest, Sha256::Size) || !body.readInt(signatureSize))
        return fail(doesNotFit);
    if (signatureSize > MaxSignatureSize)
        return fail(tooLargeSignature(signatureSize));
    // Version 1 allows no padding: the signature must end exactly where the body does. An unsigned
    // body is 48 bytes long and has 0 bytes remaining here.
    if (qint64(signatureSize) != body.remaining() || !body.readBytes(cms, signatureSize))
        return fail(doesNotFit);
    signedRecord = makeRecord(length, digest);
    skipFill(package, bodySize);
    return true;
}

bool SignatureChunk::readBlockBody(BodyReader &body, qint64 bodySize)
{
    const QString doesNotFit = QStringLiteral("integrity chunk body does not fit");
    quint32 count = 0;
    if (!body.readInt(length) || !body.readInt(block) || !body.readBytes(digest, Sha256::Size) || !body.readInt(count))
        return fail(doesNotFit);
    if (!BlockTable::isValidBlockSize(block))
        return fail(QStringLiteral("integrity chunk block size %1 is not a power of two from %2 to %3")
                        .arg(block)
                        .arg(BlockTable::MinBlockSize)
                        .arg(BlockTable::MaxBlockSize));
    // The table's size follows from the recorded length; both are held
    // against the package before the table is read.
    if (length > quint64(std::numeric_limits<qint64>::max()))
        return fail(doesNotFit);
    // Widened first, since a 32-bit count times the hash size can exceed 32 bits. The 4 added
    // below leaves room for the signature's length field.
    const qint64 tableSize = qint64(count) * BlockTable::HashSize;
    if (tableSize + 4 > body.remaining() || qint64(count) > BlockTable::blocksFor(qint64(length), block))
        return fail(QStringLiteral("the integrity chunk's block table of %1 blocks does not fit the package").arg(count));
    if (!body.readBytes(hashes, tableSize))
        return fail(doesNotFit);
    quint32 signatureSize = 0;
    if (!body.readInt(signatureSize))
        return fail(doesNotFit);
    if (signatureSize > MaxSignatureSize)
        return fail(tooLargeSignature(signatureSize));
    if (qint64(signatureSize) > body.remaining() || !body.readBytes(cms, signatureSize))
        return fail(doesNotFit);
    if (!readPadding(body))
        return false;
    // The recorded length includes the chunk, but the table does not cover it. The global
    // framedSize takes a body size, the member of that name a signature size. A negative result
    // means a recorded length shorter than the chunk itself, and is kept away from blocksFor.
    const qint64 covered = qint64(length) - ::framedSize(bodySize);
    if (covered < 0 || BlockTable::blocksFor(covered, block) != qint64(count))
        return fail(QStringLiteral("the integrity chunk's block table has %1 blocks; its recorded length needs %2")
                        .arg(count)
                        .arg(covered < 0 ? 0 : BlockTable::blocksFor(covered, block)));
    // The signature covers the table only through this digest, so the comparison is what ties the
    // hashes to the signed record. Should hashing fail, the empty result differs from the 32-byte
    // digest and the chunk is refused.
    if (Sha256::of(hashes) != digest)
        return fail(QStringLiteral("the integrity chunk's block table does not match its SHA-256"));
    signedRecord = makeBlockRecord(length, block, digest);
    return true;
}

// Zeros only: no byte of the chunk may carry anything the signature does not vouch for.
bool SignatureChunk::readPadding(BodyReader &body)
{
    zeros = body.remaining();
    if (zeros > MaxPadding)
        return fail(QStringLiteral("the integrity chunk has %1 bytes after its signature; at most %2 are allowed")
                        .arg(zeros)
                        .arg(MaxPadding));
    QByteArray piece;
    // At most 64 KiB at a time: 150000 bytes are read as 65536, 65536 and 18928. Without padding
    // the loop does not run.
    for (qint64 left = zeros; left > 0;) {
        const qint64 n = qMin<qint64>(left, 64 << 10);
        if (!body.readBytes(piece, n))
            return fail(QStringLiteral("integrity chunk body does not fit"));
        if (std::any_of(piece.cbegin(), piece.cend(), [](char c) { return c != 0; }))
            return fail(QStringLiteral("the integrity chunk's %1 bytes after its signature are not all zero").arg(zeros));
        left -= n;
    }
    return true;
}

QByteArray SignatureChunk::makeRecord(quint64 totalLength, const QByteArray &sha256)
{
    QByteArray record;
    appendLittleEndian(record, FormatVersion, 4);
    appendLittleEndian(record, totalLength, 8);
    // left cuts a longer digest but does not fill up a shorter one, so the caller must pass 32
    // bytes to get the 44 of RecordSize.
    record.append(sha256.left(Sha256::Size));
    return record;
}

QByteArray SignatureChunk::makeBody(const QByteArray &record, const QByteArray &signature)
{
    QByteArray body = record;
    appendLittleEndian(body, quint64(signature.size()), 4);
    return body + signature;
}

QByteArray SignatureChunk::makeBlockRecord(quint64 totalLength, quint32 blockSize, const QByteArray &tableSha256)
{
    QByteArray record;
    appendLittleEndian(record, BlockFormatVersion, 4);
    appendLittleEndian(record, totalLength, 8);
    appendLittleEndian(record, blockSize, 4);
    record.append(tableSha256.left(Sha256::Size));
    return record;
}

// The table must be a whole number of hashes, as the count written ahead of it is a rounded-down
// division. install accepts at most MaxPadding bytes of padding.
QByteArray SignatureChunk::makeBlockBody(const QByteArray &record, const QByteArray &table,
                                         const QByteArray &signature, qint64 padding)
{
    QByteArray body = record;
    appendLittleEndian(body, quint64(table.size() / BlockTable::HashSize), 4);
    body += table;
    appendLittleEndian(body, quint64(signature.size()), 4);
    body += signature;
    return body + QByteArray(int(padding), '\0');
}

qint64 SignatureChunk::framedSize(qint64 signatureSize)
{
    // Without the leading colons this would call itself.
    return ::framedSize(FixedSize + signatureSize);
}

// Needs only counts, so the size can be known before the table or signature exists. Ten blocks and
// a 2000-byte signature make a body of 48 + 4 + 320 + 4 + 2000 = 2376 bytes, to which header and
// fill are added.
qint64 SignatureChunk::framedBlockSize(qint64 blocks, qint64 signatureSize, qint64 padding)
{
    return ::framedSize(BlockRecordSize + 4 + blocks * BlockTable::HashSize + 4 + signatureSize + padding);
}
