#pragma once

#include <QByteArray>

#include <gtest/gtest.h>

// A published single-block test vector, in hexadecimal.
struct BlockVector {
    const char *key;
    const char *plain;
    const char *cipher;
};

inline void PrintTo(const BlockVector &v, std::ostream *os) { *os << "key " << v.key << " plain " << v.plain; }

// Keys a Cipher with the vector's key, then checks both directions of the block.
template <typename Cipher>
void expectBlockVector(const BlockVector &vector)
{
    const QByteArray key = QByteArray::fromHex(vector.key);
    const QByteArray plain = QByteArray::fromHex(vector.plain);
    const QByteArray expected = QByteArray::fromHex(vector.cipher);
    const Cipher cipher(reinterpret_cast<const quint8 *>(key.constData()));

    QByteArray out(8, '\0');
    cipher.encryptBlock(reinterpret_cast<const quint8 *>(plain.constData()), reinterpret_cast<quint8 *>(out.data()));
    EXPECT_EQ(out.toHex().toUpper(), expected.toHex().toUpper());

    cipher.decryptBlock(reinterpret_cast<const quint8 *>(expected.constData()), reinterpret_cast<quint8 *>(out.data()));
    EXPECT_EQ(out.toHex().toUpper(), plain.toHex().toUpper());
}
