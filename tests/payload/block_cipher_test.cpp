/*
 * The two block ciphers are run in CBC mode through their common base class and compared with
 * OpenSSL, with every test repeated for Blowfish and DES. A segment is an 8-byte IV followed by
 * the padded ciphertext; decryptCbc() works inside the caller's buffer and returns the plaintext
 * length, or 0 when there is nothing to return or the segment is rejected. Fixed keys and seeded
 * random data make failures repeatable.
 */
#include "payload/block_cipher.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "openssl_cbc.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QRandomGenerator>

#include <memory>
#include <vector>

namespace {

using openssl_cbc::Algorithm;

const QByteArray Key = QByteArray::fromHex("0F1E2D3C4B5A6978");
const QByteArray Iv = QByteArray::fromHex("A1B2C3D4E5F60718");

std::unique_ptr<CBlockCipher> makeCipher(Algorithm algorithm, const QByteArray &key)
{
    // The constructors take a bare pointer and no length, so the caller must supply a key with
    // enough bytes.
    const auto *bytes = reinterpret_cast<const quint8 *>(key.constData());
    if (algorithm == Algorithm::Blowfish)
        return std::make_unique<CBlowFish>(bytes);
    return std::make_unique<CDes>(bytes);
}

QByteArray randomBytes(int count, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(count, '\0');
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// Decrypts a copy of the segment; returns the plaintext, or a null array when decryptCbc returned 0.
QByteArray decrypt(const CBlockCipher &cipher, QByteArray segment)
{
    // segment is a by-value copy, so data() detaches it and the caller's bytes stay as they were.
    // The plaintext ends up at the front of the buffer, where the IV was.
    const int length = cipher.decryptCbc(segment.data(), int(segment.size()));
    return length == 0 ? QByteArray() : segment.left(length);
}

class BlockCipherCbc : public testing::TestWithParam<Algorithm>
{
protected:
    // A new fixture is made for each test, so no test sees a cipher used by another.
    std::unique_ptr<CBlockCipher> cipher = makeCipher(GetParam(), Key);
};

TEST_P(BlockCipherCbc, DecryptsOpenSslSegmentsOfEveryPadLength)
{
    // Lengths 1 to 40 cover every pad length (8 down to 1) five times and a
    // block count of 1 to 6, so every remainder of the interleaved lanes; the
    // longer ones end just before, at and after a run of decrypted blocks.
    std::vector<int> lengths;
    for (int length = 1; length <= 40; ++length)
        lengths.push_back(length);
    // With padding, 503 bytes fill 63 blocks, while 504 and 505 both need 64. In the same way 1015
    // gives 127 blocks, and 1016 and 1017 give 128.
    for (int length : {503, 504, 505, 1015, 1016, 1017, 4093})
        lengths.push_back(length);
    for (int length : lengths) {
        SCOPED_TRACE(length);
        const QByteArray plain = randomBytes(length, quint32(length));
        const QByteArray segment = openssl_cbc::encryptSegment(GetParam(), Key, Iv, plain);
        // Padding adds 1 to 8 bytes: a length of 8 gives 8 for the IV plus 16 for the data, 24 in
        // all.
        ASSERT_EQ(segment.size(), CBlockCipher::encryptedSize(length));
        EXPECT_EQ(decrypt(*cipher, segment), plain);
    }
}

TEST_P(BlockCipherCbc, DecryptsAFullSegment)
{
    const QByteArray plain = randomBytes(65536, 7);
    const QByteArray segment = openssl_cbc::encryptSegment(GetParam(), Key, Iv, plain);
    ASSERT_EQ(segment.size(), 65552);
    EXPECT_EQ(decrypt(*cipher, segment), plain);
}

TEST_P(BlockCipherCbc, EncryptCbcMatchesOpenSsl)
{
    const auto *iv = reinterpret_cast<const quint8 *>(Iv.constData());
    for (int length : {0, 1, 7, 8, 9, 65536}) {
        SCOPED_TRACE(length);
        const QByteArray plain = randomBytes(length, quint32(100 + length));
        const QByteArray ours = cipher->encryptCbc(plain, iv);
        EXPECT_EQ(ours, openssl_cbc::encryptSegment(GetParam(), Key, Iv, plain));
        // An empty plaintext is left out because decryptCbc() returns 0 for it and for a rejected
        // segment alike, so a comparison would prove nothing.
        if (length > 0) {
            EXPECT_EQ(decrypt(*cipher, ours), plain);
        }
    }
}

TEST_P(BlockCipherCbc, OnlyPadBytesDecryptToNothing)
{
    const QByteArray segment = openssl_cbc::encryptSegment(GetParam(), Key, Iv, QByteArray());
    ASSERT_EQ(segment.size(), 16);
    QByteArray copy = segment;
    EXPECT_EQ(cipher->decryptCbc(copy.data(), int(copy.size())), 0);
}

TEST_P(BlockCipherCbc, RejectsSegmentsOfInvalidSize)
{
    const QByteArray valid = openssl_cbc::encryptSegment(GetParam(), Key, Iv, QByteArray("payload"));
    // 0 and 8 are below the 16-byte minimum of IV plus one block; 12, 15 and 17 are not whole
    // blocks. leftJustified() cuts the valid 16-byte segment or extends it with a null byte.
    for (int length : {0, 8, 12, 15, 17}) {
        SCOPED_TRACE(length);
        QByteArray segment = valid.leftJustified(length, '\0', true);
        EXPECT_EQ(cipher->decryptCbc(segment.data(), length), 0);
    }
}

TEST_P(BlockCipherCbc, RejectsBadPadBytes)
{
    struct Case {
        const char *name;
        QByteArray lastBlock;
    };
    // A pad byte must be 1 to 8, and that many trailing bytes must equal it. The last two cases
    // have a valid final byte, with the mismatch right next to it or at the far end of the pad.
    const Case cases[] = {
        {"pad byte 0", QByteArray("ABCDEFG\x00", 8)},
        {"pad byte 9", QByteArray("ABCDEFG\x09", 8)},
        {"pad byte 0xFF", QByteArray("ABCDEFG\xFF", 8)},
        {"3 then 2", QByteArray("ABCDE\x03\x02\x03", 8)},
        {"farthest of 8 differs", QByteArray("\x01\x08\x08\x08\x08\x08\x08\x08", 8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray blocks = QByteArray("12345678") + c.lastBlock;
        // The raw variant adds no padding of its own, so the chosen last block arrives as written:
        // 8 + 16 = 24 bytes.
        const QByteArray segment = openssl_cbc::encryptRawSegment(GetParam(), Key, Iv, blocks);
        ASSERT_EQ(segment.size(), 24);
        QByteArray copy = segment;
        EXPECT_EQ(cipher->decryptCbc(copy.data(), int(copy.size())), 0);
    }
    // The same layout with a consistent pad decrypts.
    const QByteArray good = openssl_cbc::encryptRawSegment(GetParam(), Key, Iv, QByteArray("12345678ABCDE\x03\x03\x03"));
    // The pad of 3 is taken off the 16 decrypted bytes, leaving 13.
    EXPECT_EQ(decrypt(*cipher, good), QByteArray("12345678ABCDE"));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, BlockCipherCbc, testing::Values(Algorithm::Blowfish, Algorithm::Des),
                         [](const testing::TestParamInfo<Algorithm> &info) {
                             return info.param == Algorithm::Blowfish ? "Blowfish" : "Des";
                         });

} // namespace
