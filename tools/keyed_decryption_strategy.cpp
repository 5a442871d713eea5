/*
 * Builds a cipher from the caller's key and hands it to the base class through its `cipher`
 * pointer, after constructing the base with a provider that yields no key.
 */
#include "tools/keyed_decryption_strategy.h"

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"

namespace {

// Leaves the base without a key, so that it takes no process-wide cipher.
class NoKey final : public KeyProvider
{
public:
    const quint8 *key() override { return nullptr; }
    int keyLength() override { return 0; }
};

NoKey &noKey()
{
    static NoKey none;
    return none;
}

} // namespace

KeyedDecryptionStrategy::KeyedDecryptionStrategy(int cipherType, KeyProvider &key)
    : DecryptionStrategy(cipherType, noKey())
{
    const quint8 *bytes = key.key();
    // Without a key of at least 8 bytes no cipher is built, and `cipher` stays as the base
    // constructor left it.
    if (!bytes || key.keyLength() < 8)
        return;
    if (cipherType == CIPHER_BLOWFISH)
        owned = std::make_unique<CBlowFish>(bytes);
    else if (cipherType == CIPHER_DES)
        owned = std::make_unique<CDes>(bytes);
    cipher = owned.get();
}

KeyedDecryptionStrategy::~KeyedDecryptionStrategy()
{
    // `owned` is destroyed before the base destructor runs, so the base must not be left pointing
    // at it.
    cipher = nullptr;
}
