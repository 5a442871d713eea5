#include "tools/segment_encryptor.h"

#include "payload/block_cipher.h"

#include <QRandomGenerator>

SegmentEncryptor::SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next)
    : PieceSink(PlainPiece), cipher(cipher), next(next),
      segment(CBlockCipher::encryptedSize(PlainPiece), Qt::Uninitialized)
{
}

bool SegmentEncryptor::writePiece(const char *plain, int length)
{
    quint32 iv[2];
    QRandomGenerator::system()->fillRange(iv);
    const int n = cipher.encryptCbc(plain, length, reinterpret_cast<const quint8 *>(iv), segment.data());
    return next.write(segment.constData(), n);
}

bool SegmentEncryptor::finish() { return flushPending(); }
