#pragma once

#include "payload/processing_strategy.h"

#include <vector>

class CBlockCipher;
class KeyProvider;

// Base of the strategies that work on encrypted segments. The cipher is a
// process-wide instance (not owned); it stays null and the key copy empty when
// the key provider has no key.
class BlockCipherStrategy : public ProcessingStrategy
{
public:
    static constexpr qint64 SegmentSize = 65552;

    explicit BlockCipherStrategy(int cipherType);
    // The same with another key provider (tests, tools).
    BlockCipherStrategy(int cipherType, KeyProvider &provider);
    BlockCipherStrategy(const BlockCipherStrategy &) = delete;
    BlockCipherStrategy &operator=(const BlockCipherStrategy &) = delete;

    qint64 blockSize() override { return SegmentSize; }

    // Type 1 gives the process-wide Blowfish, type 2 the process-wide DES,
    // each keyed with this strategy's key on the first request and never
    // again; any other type gives null.
    CBlockCipher *cipherFor(int cipherType);

    CBlockCipher *blockCipher() const { return cipher; }

protected:
    CBlockCipher *cipher = nullptr;
    std::vector<quint8> key; // empty without a key
    int keyLength = 0;
};

// Decrypts one segment (at most 65552 bytes) per call.
class DecryptionStrategy : public BlockCipherStrategy
{
public:
    explicit DecryptionStrategy(int cipherType) : BlockCipherStrategy(cipherType) {}
    DecryptionStrategy(int cipherType, KeyProvider &provider) : BlockCipherStrategy(cipherType, provider) {}

    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer) override;
    qint64 blockSize() override { return SegmentSize; }
};
