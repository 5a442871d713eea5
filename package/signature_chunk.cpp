/*
 * Parses the integrity chunk out of a package and builds the same layout for packaging. install
 * reads the fields in body order, then passes them through makeRecord, so reading and writing
 * share one definition of the signed bytes.
 */
#include "package/signature_chunk.h"

#include "package/body_reader.h"
#include "package/sha256.h"

namespace {

void appendLittleEndian(QByteArray &out, quint64 value, int bytes)
{
    // Lowest byte first: 0x0102 in four bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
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
    // Clears what an earlier install left, so a failure cannot show the previous package's values.
    version = 0;
    length = 0;
    digest.clear();
    cms.clear();
    signedRecord.clear();
    why.clear();
    chunkSize = quint32(context.chunkSize);

    const qint64 bodySize = context.chunkSize;
    const QString doesNotFit = QStringLiteral("integrity chunk body of %1 bytes does not fit").arg(bodySize);
    BodyReader body(package, bodySize);
    if (!body.readInt(version))
        return fail(doesNotFit);
    if (version != FormatVersion)
        return fail(QStringLiteral("integrity chunk format version %1 is not supported").arg(version));
    quint32 signatureSize = 0;
    // The signature must fill the body exactly: a 148-byte body has 100 bytes left after the 48
    // fixed ones, so signatureSize must be 100.
    if (!body.readInt(length) || !body.readBytes(digest, Sha256::Size) || !body.readInt(signatureSize)
        || qint64(signatureSize) != body.remaining() || !body.readBytes(cms, signatureSize))
        return fail(doesNotFit);
    // The version was checked above, so this rebuilds body bytes 0 to 43 exactly.
    signedRecord = makeRecord(length, digest);
    skipFill(package, bodySize);
    return true;
}

QByteArray SignatureChunk::makeRecord(quint64 totalLength, const QByteArray &sha256)
{
    QByteArray record;
    appendLittleEndian(record, FormatVersion, 4);
    appendLittleEndian(record, totalLength, 8);
    record.append(sha256.left(Sha256::Size));
    return record;
}

QByteArray SignatureChunk::makeBody(const QByteArray &record, const QByteArray &signature)
{
    QByteArray body = record;
    appendLittleEndian(body, quint64(signature.size()), 4);
    return body + signature;
}

qint64 SignatureChunk::framedSize(qint64 signatureSize)
{
    // The leading :: selects the free function; without it the name would find this member.
    return ::framedSize(FixedSize + signatureSize);
}
