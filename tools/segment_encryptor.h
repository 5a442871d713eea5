#pragma once

#include "tools/piece_sink.h"

#include <QByteArray>

class CBlockCipher;

// Encrypts a payload the way the installer's DecryptionStrategy reads it:
// every 65536 plaintext bytes become one 65552-byte CBC segment with a
// fresh random vector; the last, shorter piece a shorter segment. An empty
// plaintext yields no segment at all (a padding-only segment would not decrypt).
//
// Given a vector key (reproducible builds), each vector is instead the
// first 8 bytes of HMAC-SHA256 under that key of "vex-pkg-iv", the
// segment's number (64-bit little-endian, from 0) and its plaintext: the
// same key and content give the same payload, and equal pieces of one
// payload still get different vectors.
class SegmentEncryptor : public PieceSink
{
public:
    static constexpr int PlainPiece = 65536;

    SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next, const QByteArray &vectorKey = QByteArray());

    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool writePiece(const char *plain, int length) override;

    const CBlockCipher &cipher;
    PayloadSink &next;
    QByteArray vectorKey;
    quint64 segments = 0;
    QByteArray segment;
};
