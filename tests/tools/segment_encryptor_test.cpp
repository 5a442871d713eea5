/*
 * Encrypts runs of one repeated byte with SegmentEncryptor and checks how the output is cut and
 * that each piece decrypts alone. Segments is the sink that records the size of each write next to
 * the joined bytes, so the tests can find every segment again. finish must follow the last write,
 * since only then is the last segment known.
 */
#include "tools/segment_encryptor.h"

#include "payload/blowfish.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

namespace {

class Segments : public PayloadSink
{
public:
    bool write(const char *data, qint64 size) override
    {
        // The tests take one write as one segment.
        sizes.append(size);
        bytes.append(data, size);
        return true;
    }
    QList<qint64> sizes;
    QByteArray bytes;
};

// The segment layout the installer's DecryptionStrategy reads: 65552 bytes
// per 65536 plaintext bytes, a shorter last one, never a padding-only one.
TEST(SegmentEncryptorTest, CutsThePlaintextIntoInstallerSegments)
{
    const quint8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CBlowFish cipher(key);
    struct Case {
        int plain;
        QList<qint64> segments;
    };
    // A segment is an 8-byte vector and the padded ciphertext. 65535 bytes are padded to 65536,
    // giving 65544; a full 65536 takes eight bytes of padding, giving 65552. The last 100 become 8
    // + 104 = 112.
    const Case cases[] = {
        {0, {}},
        {1, {16}},
        {65535, {65544}},
        {65536, {65552}},
        {65537, {65552, 16}},
        {2 * 65536 + 100, {65552, 65552, 8 + 8 * (100 / 8 + 1)}},
    };
    for (const Case &c : cases) {
        Segments out;
        SegmentEncryptor encryptor(cipher, out);
        const QByteArray plain(c.plain, 'p');
        // Uneven writes: pieces must not depend on how the data arrives.
        for (int at = 0; at < c.plain; at += 1000)
            ASSERT_TRUE(encryptor.write(plain.constData() + at, qMin(1000, c.plain - at)));
        ASSERT_TRUE(encryptor.finish());
        EXPECT_EQ(out.sizes, c.segments) << c.plain;

        QByteArray decrypted;
        for (qint64 at = 0, i = 0; i < out.sizes.size(); at += out.sizes.at(i++)) {
            QByteArray segment = out.bytes.mid(at, out.sizes.at(i));
            // decryptCbc works in place and returns the plaintext's length; left then drops what
            // remains of the vector and padding.
            decrypted += segment.left(cipher.decryptCbc(segment.data(), int(segment.size())));
        }
        EXPECT_EQ(decrypted, plain);
    }
}

TEST(SegmentEncryptorTest, EverySegmentHasItsOwnVector)
{
    const quint8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CBlowFish cipher(key);
    Segments out;
    SegmentEncryptor encryptor(cipher, out);
    const QByteArray plain(3 * 65536, 'p');
    ASSERT_TRUE(encryptor.write(plain.constData(), plain.size()) && encryptor.finish());
    ASSERT_EQ(out.sizes.size(), 3);
    // The vectors lead their segments, at 0, 65552 and 131104.
    const QByteArray a = out.bytes.mid(0, 8), b = out.bytes.mid(65552, 8), c = out.bytes.mid(2 * 65552, 8);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(out.bytes.mid(8, 64), out.bytes.mid(65552 + 8, 64)); // same plaintext, other ciphertext
}

} // namespace
