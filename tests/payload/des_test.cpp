/*
 * Checks the DES class CDes against known answers and then checks how it treats its key. The table
 * rows feed one parameterised test that hands each row to expectBlockVector, while the two plain
 * tests drive encryptBlock and decryptBlock directly through raw pointers to eight-byte blocks.
 * Both plain tests reuse the first row's cipher text as their expected result.
 */
#include "payload/des.h"

#include "support/block_vector.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// Each row holds key, plain block and cipher block, in that order, as 16 hex digits for eight
// bytes.
constexpr BlockVector Vectors[] = {
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"}, // "Now is t"
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
    {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
    {"1111111111111111", "0123456789ABCDEF", "8A5AE1F81AB8F2DD"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
    {"0101010101010101", "0123456789ABCDEF", "617B3A0CE8F07100"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "DB958605F8C8C606"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "EDBFD1C66C29CCC7"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "355550B2150E2451"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "CAAAAF4DEAF1DBAE"},
    {"0123456789ABCDEF", "0000000000000000", "D5D44FF720683D0D"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "2A2BB008DF97C2F2"},
};

class DesVectors : public testing::TestWithParam<BlockVector>
{
};

TEST_P(DesVectors, EncryptsAndDecryptsThePublishedBlock)
{
    expectBlockVector<CDes>(GetParam());
}

// ValuesIn makes one test out of each row, so a new vector needs nothing but a new line in the
// table.
INSTANTIATE_TEST_SUITE_P(Published, DesVectors, testing::ValuesIn(Vectors));

// DES drops the low bit of each key byte, so 0x01 and 0x00, or 0xEF and 0xEE, must lead to the
// same round keys and the same cipher text.
TEST(DesTest, ParityBitsOfTheKeyAreIgnored)
{
    // 0123456789ABCDEF with every low bit flipped.
    const quint8 flipped[8] = {0x00, 0x22, 0x44, 0x66, 0x88, 0xAA, 0xCC, 0xEE};
    const CDes cipher(flipped);
    const QByteArray plain("Now is t");
    // The output is sized beforehand because encryptBlock writes through a bare pointer and cannot
    // grow the array.
    QByteArray out(8, '\0');
    cipher.encryptBlock(reinterpret_cast<const quint8 *>(plain.constData()), reinterpret_cast<quint8 *>(out.data()));
    EXPECT_EQ(out.toHex().toUpper(), QByteArray("3FA40E8A984D4815"));
}

TEST(DesTest, RepeatedOperationsOnOneInstanceGiveTheSameResult)
{
    // The round keys are derived once; using them must not change them.
    const QByteArray key = QByteArray::fromHex("0123456789ABCDEF");
    const CDes cipher(reinterpret_cast<const quint8 *>(key.constData()));
    QByteArray block("Now is t");
    auto *bytes = reinterpret_cast<quint8 *>(block.data());
    for (int i = 0; i < 1000; ++i) {
        // Source and target are the same eight bytes, so this also requires both operations to
        // work in place.
        cipher.encryptBlock(bytes, bytes);
        cipher.decryptBlock(bytes, bytes);
    }
    EXPECT_EQ(block, QByteArray("Now is t"));
    // A round trip would also succeed with two wrong operations that cancel out, so the known
    // cipher text is compared once more after the loop.
    cipher.encryptBlock(bytes, bytes);
    EXPECT_EQ(block.toHex().toUpper(), QByteArray("3FA40E8A984D4815"));
}

} // namespace
