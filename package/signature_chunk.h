#pragma once

#include "package/chunk.h"

#include <QByteArray>
#include <QString>

// Chunk type 20, right after the header chunk. Body (integers little-endian):
//   0  u32  format version (1)
//   4  u64  total length of the package, all volumes joined
//  12  32   SHA-256 of every package byte outside this chunk
//  44  u32  signature length n (0: unsigned)
//  48  n    detached CMS signature (DER) over body bytes 0 to 43
// The body is exactly 48 + n bytes; see docs/integrity.md.
class SignatureChunk : public Chunk
{
public:
    static constexpr quint32 FormatVersion = 1;
    static constexpr int RecordSize = 44; // what the signature covers
    static constexpr int FixedSize = RecordSize + 4;

    SignatureChunk();

    // Reads the body the context's chunk size announces and its fill. On
    // false, problem() says why (an unknown version or a body that does not fit).
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;

    quint32 formatVersion() const { return version; }
    quint64 totalLength() const { return length; }
    const QByteArray &sha256() const { return digest; }
    const QByteArray &signature() const { return cms; }
    const QByteArray &record() const { return signedRecord; }
    QString problem() const { return why; }

    // The record a signature covers, and a whole body around it.
    static QByteArray makeRecord(quint64 totalLength, const QByteArray &sha256);
    static QByteArray makeBody(const QByteArray &record, const QByteArray &signature);
    // Bytes the chunk takes in the package: header, body, fill.
    static qint64 framedSize(qint64 signatureSize);

private:
    bool fail(const QString &reason);

    quint32 version = 0;
    quint64 length = 0;
    QByteArray digest;
    QByteArray cms;
    QByteArray signedRecord;
    QString why;
};
