#pragma once

#include <QByteArray>
#include <QtGlobal>

// A 64-bit block cipher. Blocks are read and written as two 32-bit halves,
// most significant byte first.
class CBlockCipher
{
public:
    static constexpr int BlockSize = 8;

    virtual ~CBlockCipher() = default;
    virtual void encryptBlock(const quint8 *in, quint8 *out) const = 0;
    virtual void decryptBlock(const quint8 *in, quint8 *out) const = 0;
    // Decrypts count independent blocks from in to out (which may not
    // overlap). CBC decryption allows it; ciphers override it to keep several
    // blocks in flight at once.
    virtual void decryptBlocks(const quint8 *in, quint8 *out, int count) const;

    // Decrypts one segment (8-byte vector, then ciphertext) in place; the
    // plaintext ends up at the start of the buffer. Returns its length, or 0
    // when the segment is not valid (size, PKCS#5 pad).
    int decryptCbc(char *buffer, int length) const;

    // The inverse for packaging: writes the 8-byte vector and the ciphertext
    // of the PKCS#5-padded plaintext to out, which must hold
    // encryptedSize(length) bytes. Returns the segment length.
    int encryptCbc(const char *plaintext, int length, const quint8 *iv, char *out) const;
    QByteArray encryptCbc(const QByteArray &plaintext, const quint8 *iv) const;

    static constexpr int encryptedSize(int plaintextLength) { return BlockSize + BlockSize * (plaintextLength / BlockSize + 1); }

protected:
    static quint32 loadBigEndian(const quint8 *in)
    {
        return quint32(in[0]) << 24 | quint32(in[1]) << 16 | quint32(in[2]) << 8 | quint32(in[3]);
    }

    static void storeBigEndian(quint32 value, quint8 *out)
    {
        out[0] = quint8(value >> 24);
        out[1] = quint8(value >> 16);
        out[2] = quint8(value >> 8);
        out[3] = quint8(value);
    }
};
