#pragma once

#include "payload/block_cipher_strategy.h"

#include <memory>

class KeyProvider;

// The installer's DecryptionStrategy over a cipher of its own, keyed with a
// given key: the process-wide instances keep the first key they were given,
// and the tool must not depend on, or decide, which that is.
class KeyedDecryptionStrategy final : public DecryptionStrategy
{
public:
    KeyedDecryptionStrategy(int cipherType, KeyProvider &key);
    ~KeyedDecryptionStrategy() override;

private:
    std::unique_ptr<CBlockCipher> owned;
};
