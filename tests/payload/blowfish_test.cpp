/*
 * CBlowFish is checked one block at a time against known ECB results, with no chaining or padding
 * involved. Each table row becomes a test of its own that encrypts the plaintext and decrypts the
 * ciphertext under the row's key. A separate test covers input and output sharing one buffer.
 */
#include "payload/blowfish.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// One row of the table. Each string is 16 hex digits, which fromHex() turns into the 8 bytes of a
// key or block; keeping plain pointers allows the array to be constexpr.
struct Vector {
    const char *key;
    const char *plain;
    const char *cipher;
};

// The author's ECB test vectors (eight-byte keys).
constexpr Vector Vectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// Holds no state and only ties the tests to their Vector parameter.
class BlowfishVectors : public testing::TestWithParam<Vector>
{
};

TEST_P(BlowfishVectors, EncryptsAndDecryptsThePublishedBlock)
{
    const QByteArray key = QByteArray::fromHex(GetParam().key);
    const QByteArray plain = QByteArray::fromHex(GetParam().plain);
    const QByteArray expected = QByteArray::fromHex(GetParam().cipher);
    const CBlowFish cipher(reinterpret_cast<const quint8 *>(key.constData()));

    // Exactly one block: encryptBlock() and decryptBlock() get bare pointers, so the caller has to
    // provide 8 bytes on both sides.
    QByteArray out(8, '\0');
    cipher.encryptBlock(reinterpret_cast<const quint8 *>(plain.constData()), reinterpret_cast<quint8 *>(out.data()));
    // Compared as upper-case hex, so a mismatch prints in the same form as the table.
    EXPECT_EQ(out.toHex().toUpper(), expected.toHex().toUpper());

    // Starts from the table's ciphertext and not from the block just computed, so a fault in
    // encryption cannot hide one in decryption or cause a second failure here.
    cipher.decryptBlock(reinterpret_cast<const quint8 *>(expected.constData()), reinterpret_cast<quint8 *>(out.data()));
    EXPECT_EQ(out.toHex().toUpper(), plain.toHex().toUpper());
}

INSTANTIATE_TEST_SUITE_P(Published, BlowfishVectors, testing::ValuesIn(Vectors));

TEST(BlowfishTest, BlockMayBeDecryptedInPlace)
{
    const quint8 key[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const CBlowFish cipher(key);
    QByteArray block = QByteArray::fromHex("0ACEAB0FC6A0A28D");
    auto *bytes = reinterpret_cast<quint8 *>(block.data());
    // Source and destination are the same address, so the input must be read completely before the
    // first output byte is written. The key and both blocks are those of the FEDCBA9876543210 row
    // with plaintext 0123456789ABCDEF.
    cipher.decryptBlock(bytes, bytes);
    EXPECT_EQ(block.toHex().toUpper(), QByteArray("0123456789ABCDEF"));
}

} // namespace
