#pragma once

#include "payload/block_cipher.h"

// Single DES; the parity bits of the 8-byte key are ignored.
class CDes final : public CBlockCipher
{
public:
    static constexpr int KeyLength = 8;

    explicit CDes(const quint8 *key);

    void encryptBlock(const quint8 *in, quint8 *out) const override;
    void decryptBlock(const quint8 *in, quint8 *out) const override;
    void decryptBlocks(const quint8 *in, quint8 *out, int count) const override;

private:
    void crypt(const quint8 *in, quint8 *out, bool decrypt) const;
    template <int Lanes>
    void decryptLanes(const quint8 *in, quint8 *out) const;

    quint32 keyWords[2];
    // The 16 round keys, derived once when the instance is keyed: for each
    // round the S-box inputs 0, 2, 4, 6 and 1, 3, 5, 7 packed into two words.
    quint32 subkeys[16][2];
};
