/*
 * Declares a cipher that plugs into CBlockCipher's CBC code; its block methods are const, so using
 * a keyed instance does not change it.
 */
#pragma once

#include "payload/block_cipher.h"

// Blowfish with 16 rounds, keyed with 8 key bytes.
class CBlowFish final : public CBlockCipher
{
public:
    static constexpr int KeyLength = 8;

    // The pointer carries no length: the caller must provide KeyLength readable bytes.
    explicit CBlowFish(const quint8 *key);

    void encryptBlock(const quint8 *in, quint8 *out) const override;
    void decryptBlock(const quint8 *in, quint8 *out) const override;
    void decryptBlocks(const quint8 *in, quint8 *out, int count) const override;

private:
    quint32 feistel(quint32 x) const;
    void encryptHalves(quint32 &left, quint32 &right) const;
    template <int Lanes>
    void decryptLanes(const quint8 *in, quint8 *out) const;

    quint32 p[18];
    quint32 s[4][256];
};
