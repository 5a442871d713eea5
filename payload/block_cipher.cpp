#include "payload/block_cipher.h"

#include <algorithm>
#include <cstring>

namespace {

// Blocks decrypted at a time before they are chained: small enough for the
// stack, large enough that a cipher's interleaved lanes stay full.
constexpr int DecryptionRun = 64;

} // namespace

void CBlockCipher::decryptBlocks(const quint8 *in, quint8 *out, int count) const
{
    for (int i = 0; i < count; ++i)
        decryptBlock(in + i * BlockSize, out + i * BlockSize);
}

int CBlockCipher::decryptCbc(char *buffer, int length) const
{
    if (length < 2 * BlockSize || length % BlockSize != 0)
        return 0;
    auto *bytes = reinterpret_cast<quint8 *>(buffer);
    // Plaintext block k goes over ciphertext block k-1, which is no longer
    // needed once block k has been decrypted. A run is decrypted whole before
    // it is chained: chaining it overwrites only blocks the run has read.
    quint8 plain[DecryptionRun * BlockSize];
    for (int offset = BlockSize; offset < length; offset += DecryptionRun * BlockSize) {
        const int blocks = std::min(DecryptionRun, (length - offset) / BlockSize);
        decryptBlocks(bytes + offset, plain, blocks);
        quint8 *previous = bytes + offset - BlockSize;
        // A block at a time as one word: a byte loop here cost a tenth of the decryption.
        for (int i = 0; i < blocks * BlockSize; i += BlockSize) {
            quint64 chained;
            quint64 decrypted;
            std::memcpy(&chained, previous + i, BlockSize);
            std::memcpy(&decrypted, plain + i, BlockSize);
            chained ^= decrypted;
            std::memcpy(previous + i, &chained, BlockSize);
        }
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
