#pragma once

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"
#include "tools/segment_encryptor.h"

#include <QByteArray>

// `plain` as the packaging tool encrypts a payload with the built-in key,
// its vectors derived from `vectorKey` so that seeds come out the same.
inline QByteArray encryptedPayload(const QByteArray &plain, int cipherType, const QByteArray &vectorKey)
{
    struct Collect : PayloadSink {
        QByteArray bytes;
        bool write(const char *data, qint64 size) override
        {
            bytes.append(data, size);
            return true;
        }
    } collected;
    const quint8 *key = KeyProviderDefault::instance().key();
    const CBlowFish blowfish(key);
    const CDes des(key);
    const CBlockCipher &cipher = cipherType == CIPHER_DES ? static_cast<const CBlockCipher &>(des) : blowfish;
    SegmentEncryptor encryptor(cipher, collected, vectorKey);
    if (!encryptor.write(plain.constData(), plain.size()) || !encryptor.finish())
        return QByteArray();
    return collected.bytes;
}
