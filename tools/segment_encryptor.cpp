#include "tools/segment_encryptor.h"

#include "payload/block_cipher.h"

#include <QRandomGenerator>

SegmentEncryptor::SegmentEncryptor(const CBlockCipher &cipher, PayloadSink &next)
    : cipher(cipher), next(next), segment(CBlockCipher::encryptedSize(PlainPiece), Qt::Uninitialized)
{
    pending.reserve(PlainPiece);
}

bool SegmentEncryptor::encryptPiece(const char *plain, int length)
{
    quint32 iv[2];
    QRandomGenerator::system()->fillRange(iv);
    const int n = cipher.encryptCbc(plain, length, reinterpret_cast<const quint8 *>(iv), segment.data());
    return next.write(segment.constData(), n);
}

bool SegmentEncryptor::write(const char *data, qint64 size)
{
    while (size > 0) {
        if (pending.isEmpty() && size >= PlainPiece) {
            if (!encryptPiece(data, PlainPiece))
                return false;
            data += PlainPiece;
            size -= PlainPiece;
            continue;
        }
        const qint64 take = qMin<qint64>(size, PlainPiece - pending.size());
        pending.append(data, take);
        data += take;
        size -= take;
        if (pending.size() == PlainPiece) {
            if (!encryptPiece(pending.constData(), PlainPiece))
                return false;
            pending.clear();
        }
    }
    return true;
}

bool SegmentEncryptor::finish()
{
    if (pending.isEmpty())
        return true;
    const bool ok = encryptPiece(pending.constData(), int(pending.size()));
    pending.clear();
    return ok;
}
