#include "payload/block_cipher_strategy.h"

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"

#include <cstring>

namespace {

// Created by the first request, keyed with that request's key, and shared
// unchanged from then on; function-local statics make the creation safe
// against concurrent first use and destroy them at program end.
CBlockCipher *blowfishInstance(const quint8 *key)
{
    static CBlowFish instance(key);
    return &instance;
}

CBlockCipher *desInstance(const quint8 *key)
{
    static CDes instance(key);
    return &instance;
}

} // namespace

BlockCipherStrategy::BlockCipherStrategy(int cipherType)
    : BlockCipherStrategy(cipherType, KeyProviderDefault::instance())
{
}

BlockCipherStrategy::BlockCipherStrategy(int cipherType, KeyProvider &provider)
{
    const quint8 *providerKey = provider.key();
    if (!providerKey)
        return;
    keyLength = provider.keyLength();
    // Both ciphers read eight key bytes, so never hand them a shorter copy.
    const int copyLength = qMax(keyLength, 8);
    key.assign(size_t(copyLength), 0);
    std::memcpy(key.data(), providerKey, size_t(qMax(keyLength, 0)));
    cipher = cipherFor(cipherType);
}

CBlockCipher *BlockCipherStrategy::cipherFor(int cipherType)
{
    if (key.empty())
        return nullptr;
    switch (cipherType) {
    case CIPHER_BLOWFISH:
        return blowfishInstance(key.data());
    case CIPHER_DES:
        return desInstance(key.data());
    default:
        return nullptr;
    }
}

qint64 DecryptionStrategy::process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer)
{
    if (remaining <= 0 || !cipher)
        return -1;
    const qint64 n = qMin(SegmentSize, remaining);
    if (reader.read(buffer, n) != n)
        return -1;
    const int plain = cipher->decryptCbc(buffer, int(n));
    if (plain == 0)
        return -1;
    remaining -= n;
    return plain;
}
