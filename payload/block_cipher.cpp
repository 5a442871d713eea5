#include "payload/block_cipher.h"

#include <cstring>

int CBlockCipher::decryptCbc(char *buffer, int length) const
{
    if (length < 2 * BlockSize || length % BlockSize != 0)
        return 0;
    auto *bytes = reinterpret_cast<quint8 *>(buffer);
    // Plaintext block k goes over ciphertext block k-1, which is no longer
    // needed once block k has been decrypted.
    for (int offset = BlockSize; offset < length; offset += BlockSize) {
        quint8 plain[BlockSize];
        decryptBlock(bytes + offset, plain);
        quint8 *previous = bytes + offset - BlockSize;
        for (int i = 0; i < BlockSize; ++i)
            previous[i] ^= plain[i];
    }
    const int padded = length - BlockSize;
    const int pad = bytes[padded - 1];
    if (pad == 0 || pad > BlockSize)
        return 0;
    for (int i = padded - pad; i < padded - 1; ++i) {
        if (bytes[i] != pad)
            return 0;
    }
    return padded - pad;
}

int CBlockCipher::encryptCbc(const char *plaintext, int length, const quint8 *iv, char *out) const
{
    if (length < 0)
        return 0;
    auto *dest = reinterpret_cast<quint8 *>(out);
    std::memcpy(dest, iv, BlockSize);
    const int pad = BlockSize - length % BlockSize;
    const int padded = length + pad;
    for (int offset = 0; offset < padded; offset += BlockSize) {
        quint8 block[BlockSize];
        for (int i = 0; i < BlockSize; ++i) {
            const int at = offset + i;
            const quint8 plain = at < length ? quint8(plaintext[at]) : quint8(pad);
            block[i] = plain ^ dest[offset + i];
        }
        encryptBlock(block, dest + offset + BlockSize);
    }
    return BlockSize + padded;
}

QByteArray CBlockCipher::encryptCbc(const QByteArray &plaintext, const quint8 *iv) const
{
    const int length = int(plaintext.size());
    QByteArray segment(encryptedSize(length), Qt::Uninitialized);
    encryptCbc(plaintext.constData(), length, iv, segment.data());
    return segment;
}
