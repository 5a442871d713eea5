/*
 * Encrypts a plaintext stream piece by piece, each with its own vector, and hands the results to
 * the next sink; finish sends the last, shorter piece.
 */
#include "tools/segment_encryptor.h"

#include "payload/block_cipher.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <cstring>

SegmentEncryptor::SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next, const QByteArray &vectorKey)
    : PieceSink(PlainPiece), cipher(cipher), next(next), vectorKey(vectorKey),
      segment(CBlockCipher::encryptedSize(PlainPiece), Qt::Uninitialized)
{
}

bool SegmentEncryptor::writePiece(const char *plain, int length)
{
    quint8 iv[8];
    if (vectorKey.isEmpty()) {
        quint32 words[2];
        QRandomGenerator::system()->fillRange(words);
        std::memcpy(iv, words, sizeof iv);
    } else {
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, vectorKey);
        char number[8];
        // A fixed byte order gives the same vector on every machine.
        qToLittleEndian(segments, number);
        mac.addData("vex-pkg-iv", 10);
        mac.addData(number, sizeof number);
        mac.addData(plain, length);
        std::memcpy(iv, mac.result().constData(), sizeof iv);
    }
    ++segments;
    // The buffer fits a full piece and is reused; n is the length really produced, smaller for a
    // short piece.
    const int n = cipher.encryptCbc(plain, length, iv, segment.data());
    return next.write(segment.constData(), n);
}

bool SegmentEncryptor::finish() { return flushPending(); }
