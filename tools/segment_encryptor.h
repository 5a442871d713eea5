#pragma once

#include "tools/piece_sink.h"

#include <QByteArray>

class CBlockCipher;

// Encrypts a payload the way the installer's DecryptionStrategy reads it:
// every 65536 plaintext bytes become one 65552-byte CBC segment with a
// fresh random vector; the last, shorter piece a shorter segment. An empty
// plaintext yields no segment at all (a padding-only segment would not decrypt).
class SegmentEncryptor : public PieceSink
{
public:
    static constexpr int PlainPiece = 65536;

    SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next);

    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool writePiece(const char *plain, int length) override;

    const CBlockCipher &cipher;
    PayloadSink &next;
    QByteArray segment;
};
