/*
 * Implements single DES as a block primitive for CBlockCipher. The constructor turns the key into
 * sixteen two-word subkeys, laid out to match the byte lanes roundFunction reads; crypt and
 * decryptLanes only read them, so one keyed instance serves both directions. The S-boxes and the
 * permutation P are merged at compile time into Sp, which leaves a round with two rotations, two
 * XORs with subkey words and eight lookups. decryptBlocks sends groups of four through
 * decryptLanes and the rest through crypt, so a change to the rounds must be made in both.
 */
#include "payload/des.h"

#include <array>

namespace {

// FIPS 46-3 tables; positions count from 1 at the most significant bit.
constexpr quint8 Permutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
};

// Selects 56 of the 64 key bits. Positions 8, 16, ... 64, the parity bits, do not occur. The first
// 28 entries form C, the other 28 form D.
constexpr quint8 PermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
    10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
    14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4,
};

// Positions count within the joined 56-bit C and D. Entries up to 28 draw on C and feed S-boxes 0
// to 3, the others draw on D and feed 4 to 7.
constexpr quint8 PermutedChoice2[48] = {
    14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
    23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// The shifts add up to 28, so C and D are back at their starting value after the last round.
constexpr quint8 LeftShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr quint8 SBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// S-box i followed by the permutation P, indexed by the 6-bit S-box input.
using SpTables = std::array<std::array<quint32, 64>, 8>;

constexpr SpTables makeSpTables()
{
    SpTables tables{};
    for (int box = 0; box < 8; ++box) {
        for (int input = 0; input < 64; ++input) {
            // The outer two input bits pick the row, the middle four the column. Input 27 (011011)
            // gives row 1 and column 13, which in the first box holds 5.
            const int row = (input >> 4 & 2) | (input & 1);
            const int column = input >> 1 & 15;
            // Puts the four output bits where P expects them: box 0 in the top nibble, box 7 in
            // the lowest.
            const quint32 sOut = quint32(SBoxes[box][row][column]) << (28 - 4 * box);
            quint32 permuted = 0;
            // Output bits are filled from the most significant down. For bit 0 the table says 16,
            // so sOut is shifted right by 16 and the result goes to bit 31.
            for (int bit = 0; bit < 32; ++bit)
                permuted |= ((sOut >> (32 - Permutation[bit])) & 1u) << (31 - bit);
            tables[box][input] = permuted;
        }
    }
    return tables;
}

constexpr SpTables Sp = makeSpTables();

inline quint32 rotateLeft(quint32 x, int n)
{
    // n must be 1 to 31, because shifting a 32-bit value by 32 is undefined; the callers use 5 and
    // 9.
    return (x << n) | (x >> (32 - n));
}

// Exchanges the bits of a selected by mask << shift with the bits of b selected by mask.
inline void swapBits(quint32 &a, quint32 &b, int shift, quint32 mask)
{
    // t marks the selected positions where the two words differ; flipping those in both exchanges
    // them. Doing the same exchange twice restores the words, which is why finalPermutation can
    // reuse the steps.
    const quint32 t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// The initial permutation as a sequence of bit-group exchanges; the same
// exchanges in reverse order give the final permutation.
inline void initialPermutation(quint32 &left, quint32 &right)
{
    swapBits(left, right, 4, 0x0f0f0f0f);
    swapBits(left, right, 16, 0x0000ffff);
    swapBits(right, left, 2, 0x33333333);
    swapBits(right, left, 8, 0x00ff00ff);
    swapBits(left, right, 1, 0x55555555);
}

inline void finalPermutation(quint32 &left, quint32 &right)
{
    swapBits(left, right, 1, 0x55555555);
    swapBits(right, left, 8, 0x00ff00ff);
    swapBits(right, left, 2, 0x33333333);
    swapBits(left, right, 16, 0x0000ffff);
    swapBits(left, right, 4, 0x0f0f0f0f);
}

// The expansion E feeds S-box i with bits 4i .. 4i+5 of R (cyclically),
// which are the low six bits of R rotated left by 4i+5. Rotations by 5 and
// by 9 hold the inputs of the even and the odd S-boxes in their four bytes.
inline quint32 roundFunction(quint32 r, const quint32 *subkey)
{
    // Moving on by two S-boxes adds 8 to the rotation, so one word serves four boxes: box 2 needs
    // 13, which is 5 plus one byte, and finds its input in the top byte. The mask 63 drops the two
    // spare bits of each lane.
    const quint32 even = rotateLeft(r, 5) ^ subkey[0];
    const quint32 odd = rotateLeft(r, 9) ^ subkey[1];
    return Sp[0][even & 63] ^ Sp[2][(even >> 24) & 63] ^ Sp[4][(even >> 16) & 63] ^ Sp[6][(even >> 8) & 63]
        ^ Sp[1][odd & 63] ^ Sp[3][(odd >> 24) & 63] ^ Sp[5][(odd >> 16) & 63] ^ Sp[7][(odd >> 8) & 63];
}

} // namespace

CDes::CDes(const quint8 *key)
{
    keyWords[0] = loadBigEndian(key);
    keyWords[1] = loadBigEndian(key + 4);
    const quint64 key64 = quint64(keyWords[0]) << 32 | keyWords[1];

    quint64 selected = 0;
    // Position 57 is read with a right shift of 7, and each bit read pushes the earlier ones up,
    // so the first table entry ends up as bit 55.
    for (quint8 position : PermutedChoice1)
        selected = selected << 1 | ((key64 >> (64 - position)) & 1);
    quint32 c = quint32(selected >> 28) & 0x0fffffff;
    quint32 d = quint32(selected) & 0x0fffffff;

    for (int round = 0; round < 16; ++round) {
        // C and D keep their rotation from round to round, so the rounds must be derived in this
        // order.
        for (int i = 0; i < LeftShifts[round]; ++i) {
            // A rotation within 28 bits: bit 27 wraps round to bit 0, and the mask removes its
            // copy in bit 28.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        const quint64 cd = quint64(c) << 28 | d;
        quint64 k = 0;
        for (quint8 position : PermutedChoice2)
            k = k << 1 | ((cd >> (56 - position)) & 1);
        // Byte lanes as read by roundFunction: S-box inputs 0/1 in byte 0,
        // 2/3 in byte 3, 4/5 in byte 2, 6/7 in byte 1.
        static constexpr int lane[4] = {0, 24, 16, 8};
        quint32 even = 0;
        quint32 odd = 0;
        for (int box = 0; box < 8; ++box) {
            // The first six of the 48 bits belong to box 0 (shift 42), the last six to box 7
            // (shift 0).
            const quint32 group = quint32(k >> (42 - 6 * box)) & 63;
            quint32 &word = box % 2 == 0 ? even : odd;
            // Box 5, for example, goes to the odd word at lane[2], shift 16, where roundFunction
            // looks up Sp[5]. The lanes and those lookups must change together.
            word |= group << lane[box / 2];
        }
        subkeys[round][0] = even;
        subkeys[round][1] = odd;
    }
}

inline void CDes::crypt(const quint8 *in, quint8 *out, bool decrypt) const
{
    quint32 left = loadBigEndian(in);
    quint32 right = loadBigEndian(in + 4);
    initialPermutation(left, right);
    // Two rounds per pass let the halves swap roles without being moved. Decryption is the same
    // network with the subkeys taken from 15 down to 0.
    if (decrypt) {
        for (int round = 15; round > 0; round -= 2) {
            left ^= roundFunction(right, subkeys[round]);
            right ^= roundFunction(left, subkeys[round - 1]);
        }
    } else {
        for (int round = 0; round < 16; round += 2) {
            left ^= roundFunction(right, subkeys[round]);
            right ^= roundFunction(left, subkeys[round + 1]);
        }
    }
    // The output block is R16 L16.
    finalPermutation(right, left);
    // Both input halves were loaded before this first store, so in and out may be the same block.
    storeBigEndian(right, out);
    storeBigEndian(left, out + 4);
}

void CDes::encryptBlock(const quint8 *in, quint8 *out) const
{
    crypt(in, out, false);
}

void CDes::decryptBlock(const quint8 *in, quint8 *out) const
{
    crypt(in, out, true);
}

// Lanes blocks side by side: a round's table lookups of one block wait for
// the previous round, so independent blocks fill the gaps.
template <int Lanes>
inline void CDes::decryptLanes(const quint8 *in, quint8 *out) const
{
    quint32 left[Lanes];
    quint32 right[Lanes];
    for (int j = 0; j < Lanes; ++j) {
        left[j] = loadBigEndian(in + j * BlockSize);
        right[j] = loadBigEndian(in + j * BlockSize + 4);
        initialPermutation(left[j], right[j]);
    }
    for (int round = 15; round > 0; round -= 2) {
        // Every left half is finished before the next loop, which feeds the new left halves into
        // the following round.
        for (int j = 0; j < Lanes; ++j)
            left[j] ^= roundFunction(right[j], subkeys[round]);
        for (int j = 0; j < Lanes; ++j)
            right[j] ^= roundFunction(left[j], subkeys[round - 1]);
    }
    for (int j = 0; j < Lanes; ++j) {
        finalPermutation(right[j], left[j]);
        storeBigEndian(right[j], out + j * BlockSize);
        storeBigEndian(left[j], out + j * BlockSize + 4);
    }
}

void CDes::decryptBlocks(const quint8 *in, quint8 *out, int count) const
{
    constexpr int Lanes = 4;
    int i = 0;
    // A count of 10 takes two groups of four here and leaves two blocks to the loop below; a count
    // under four goes there entirely.
    for (; i + Lanes <= count; i += Lanes)
        decryptLanes<Lanes>(in + i * BlockSize, out + i * BlockSize);
    for (; i < count; ++i)
        decryptBlock(in + i * BlockSize, out + i * BlockSize);
}
