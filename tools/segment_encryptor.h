#pragma once

#include "tools/payload_sink.h"

#include <QByteArray>

class CBlockCipher;

// Encrypts a payload the way the installer's DecryptionStrategy reads it:
// every 65536 plaintext bytes become one 65552-byte CBC segment with a
// fresh random vector; the last, shorter piece a shorter segment. An empty
// plaintext yields no segment at all (a padding-only segment would not decrypt).
class SegmentEncryptor : public PayloadSink
{
public:
    static constexpr int PlainPiece = 65536;

    SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next);

    [[nodiscard]] bool write(const char *data, qint64 size) override;
    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool encryptPiece(const char *plain, int length);

    const CBlockCipher &cipher;
    PayloadSink &next;
    QByteArray pending;
    QByteArray segment;
};
