#pragma once

#include "package/chunk.h"

#include <QByteArray>
#include <QString>

// Chunk type 20, right after the header chunk; see docs/integrity.md.
// Version 1 body (integers little-endian):
//   0  u32  format version (1)
//   4  u64  total length of the package, all volumes joined
//  12  32   SHA-256 of every package byte outside this chunk
//  44  u32  signature length n (0: unsigned)
//  48  n    detached CMS signature (DER) over body bytes 0 to 43
// Version 2 body:
//   0  u32  format version (2)
//   4  u64  total length
//  12  u32  block size (a power of two)
//  16  32   SHA-256 of the block table
//  48  u32  block count b
//  52  32b  block table: the SHA-256 of each block of the bytes outside this chunk
//  52+32b  u32  signature length n
//  56+32b  n    detached CMS signature over body bytes 0 to 47
//  56+32b+n  z  zero bytes up to the body's end (room a writer kept for a
//               larger table or signature), at most MaxPadding
class SignatureChunk : public Chunk
{
public:
    static constexpr quint32 FormatVersion = 1;
    static constexpr quint32 BlockFormatVersion = 2;
    static constexpr int RecordSize = 44; // what a version 1 signature covers
    static constexpr int FixedSize = RecordSize + 4;
    static constexpr int BlockRecordSize = 48;
    // A signer's certificate and a few intermediates take a few KiB; a field
    // larger than this is refused before it is read.
    static constexpr quint32 MaxSignatureSize = 64u << 10;
    // The zeros after a version 2 signature are kept in memory with the
    // table; a body with more of them is refused.
    static constexpr qint64 MaxPadding = 4 << 20;

    SignatureChunk();

    // Reads the body the context's chunk size announces and its fill. On
    // false, problem() says why (an unknown version or a body that does not fit).
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;

    quint32 formatVersion() const { return version; }
    quint64 totalLength() const { return length; }
    // Version 1: of the covered bytes; version 2: of the block table.
    const QByteArray &sha256() const { return digest; }
    quint32 blockSize() const { return block; }
    const QByteArray &table() const { return hashes; }
    const QByteArray &signature() const { return cms; }
    const QByteArray &record() const { return signedRecord; }
    // Version 2: the zero bytes after the signature.
    qint64 padding() const { return zeros; }
    QString problem() const { return why; }

    // The record a signature covers, and a whole body around it.
    static QByteArray makeRecord(quint64 totalLength, const QByteArray &sha256);
    static QByteArray makeBody(const QByteArray &record, const QByteArray &signature);
    static QByteArray makeBlockRecord(quint64 totalLength, quint32 blockSize, const QByteArray &tableSha256);
    static QByteArray makeBlockBody(const QByteArray &record, const QByteArray &table, const QByteArray &signature,
                                    qint64 padding = 0);
    // Bytes the chunk takes in the package: header, body, fill.
    static qint64 framedSize(qint64 signatureSize);
    static qint64 framedBlockSize(qint64 blocks, qint64 signatureSize, qint64 padding = 0);

private:
    bool fail(const QString &reason);
    bool readBlockBody(class BodyReader &body, qint64 bodySize);
    bool readPadding(class BodyReader &body);

    quint32 version = 0;
    quint64 length = 0;
    quint32 block = 0;
    QByteArray digest;
    QByteArray hashes;
    QByteArray cms;
    QByteArray signedRecord;
    qint64 zeros = 0;
    QString why;
};
