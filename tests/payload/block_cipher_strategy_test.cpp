/*
 * Payloads encrypted with OpenSSL under the built-in key are fed through DecryptionStrategy, and
 * both the plaintext and the result of each step are compared. encryptPayload() cuts the data into
 * segments and processAll() calls process() until nothing remains or a segment fails. The later
 * tests cover what the strategies share: one cipher object per type, keyed by whoever asks first,
 * also when several threads ask at once.
 */
#include "payload/block_cipher_strategy.h"
#include "payload/key_provider.h"
#include "openssl_cbc.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using openssl_cbc::Algorithm;

class MemoryReader : public ProcessingStrategyReader
{
public:
    explicit MemoryReader(const QByteArray &data) : data(data) {}
    qint64 read(char *buffer, qint64 length) override
    {
        // A request past the end gets what is left, down to 0 bytes, so a truncated payload
        // reaches the strategy as a short read.
        const qint64 count = qMin(length, qint64(data.size()) - offset);
        std::memcpy(buffer, data.constData() + offset, size_t(count));
        offset += count;
        return count;
    }

private:
    QByteArray data;
    qint64 offset = 0;
};

class FixedKeyProvider final : public KeyProvider
{
public:
    explicit FixedKeyProvider(const QByteArray &bytes) : bytes(bytes) {}
    const quint8 *key() override
    {
        // constData() of an empty QByteArray is not null, so the missing key has to be turned into
        // a null pointer explicitly.
        return bytes.isEmpty() ? nullptr : reinterpret_cast<const quint8 *>(bytes.constData());
    }
    int keyLength() override { return int(bytes.size()); }

private:
    QByteArray bytes;
};

QByteArray defaultKey()
{
    KeyProviderDefault &provider = KeyProviderDefault::instance();
    return QByteArray(reinterpret_cast<const char *>(provider.key()), provider.keyLength());
}

// Cuts the plaintext into 65536-byte pieces and encrypts each as one segment.
QByteArray encryptPayload(Algorithm algorithm, const QByteArray &plain)
{
    QByteArray payload;
    // The offset == 0 test lets an empty plaintext through once, giving a segment of padding only.
    // A plaintext of exactly 65536 bytes gives one segment, with no empty one after it.
    for (qint64 offset = 0; offset == 0 || offset < plain.size(); offset += 65536) {
        // Gives each segment a different 8-byte IV: offset 0 becomes "vvvvvvv0" and offset 65536
        // becomes "vvv10000".
        const QByteArray iv = QByteArray::number(offset, 16).rightJustified(8, 'v');
        payload += openssl_cbc::encryptSegment(algorithm, defaultKey(), iv, plain.mid(offset, 65536));
    }
    return payload;
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all full segments equal. The i / 251
    // term shifts the pattern, so swapped or repeated segments show up.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

struct Outcome {
    QList<qint64> outputs; // process results, the failing one included
    QByteArray plain;
};

// length is what the strategy is told remains. It may exceed the payload, which is how the short
// data case is made.
Outcome processAll(ProcessingStrategy &strategy, const QByteArray &payload, qint64 length)
{
    MemoryReader reader(payload);
    QByteArray buffer(int(strategy.blockSize()), '\0');
    Outcome run;
    qint64 remaining = length;
    // The loop relies on process() reducing remaining by what it consumed; a result of 0 or less
    // ends it early.
    while (remaining > 0) {
        const qint64 before = remaining;
        const qint64 produced = strategy.process(reader, remaining, buffer.data());
        run.outputs.append(produced);
        if (produced <= 0) {
            EXPECT_EQ(remaining, before) << "a failed segment is not consumed";
            break;
        }
        run.plain.append(buffer.constData(), produced);
    }
    return run;
}

class DecryptionStrategyTest : public testing::TestWithParam<Algorithm>
{
protected:
    int cipherType() const { return GetParam() == Algorithm::Blowfish ? 1 : 2; }
};

TEST_P(DecryptionStrategyTest, DecryptsAMultiSegmentPayload)
{
    const QByteArray plain = pattern(2 * 65536 + 100);
    const QByteArray payload = encryptPayload(GetParam(), plain);
    // A full segment is 8 bytes of IV, 65536 of data and 8 of padding, 65552 in all. The last 100
    // bytes are padded to 104 = 8 * 13 and get their own IV.
    ASSERT_EQ(payload.size(), 2 * 65552 + 8 + 8 * 13);

    DecryptionStrategy strategy(cipherType());
    EXPECT_EQ(strategy.blockSize(), 65552);
    const Outcome run = processAll(strategy, payload, payload.size());
    EXPECT_EQ(run.outputs, (QList<qint64>{65536, 65536, 100}));
    EXPECT_EQ(run.plain, plain);
}

TEST_P(DecryptionStrategyTest, FullSegmentThenShortSegment)
{
    // 65536 + m bytes where m = 16 - pad of a 24-byte segment.
    for (int m = 8; m <= 15; ++m) {
        SCOPED_TRACE(m);
        const QByteArray plain = pattern(65536 + m);
        const QByteArray payload = encryptPayload(GetParam(), plain);
        // With m from 8 to 15, padding fills the second segment to 16 bytes, and the IV makes it
        // 24.
        ASSERT_EQ(payload.size(), 65552 + 24);
        DecryptionStrategy strategy(cipherType());
        EXPECT_EQ(processAll(strategy, payload, payload.size()).plain, plain);
    }
}

TEST_P(DecryptionStrategyTest, FailsOnSegmentsWithoutPlaintextOrShortOfData)
{
    DecryptionStrategy strategy(cipherType());

    const QByteArray padOnly = encryptPayload(GetParam(), QByteArray());
    ASSERT_EQ(padOnly.size(), 16);
    // IV and padding alone are valid CBC data, yet a segment that yields no plaintext is reported
    // as -1, not 0.
    EXPECT_EQ(processAll(strategy, padOnly, padOnly.size()).outputs, QList<qint64>{-1});

    const QByteArray payload = encryptPayload(GetParam(), pattern(65536));
    // One byte fewer is supplied than announced, so the read comes up short.
    EXPECT_EQ(processAll(strategy, payload.left(65551), 65552).outputs, QList<qint64>{-1});

    // 20 bytes encrypt to 8 + 24 = 32; the four extra make 36, which is not a multiple of the
    // 8-byte block.
    const QByteArray unaligned = encryptPayload(GetParam(), pattern(20)) + "1234";
    EXPECT_EQ(processAll(strategy, unaligned, unaligned.size()).outputs, QList<qint64>{-1});

    // Called directly, because processAll() would not enter its loop with nothing remaining.
    MemoryReader reader(payload);
    QByteArray buffer(65552, '\0');
    qint64 nothingLeft = 0;
    EXPECT_EQ(strategy.process(reader, nothingLeft, buffer.data()), -1);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, DecryptionStrategyTest, testing::Values(Algorithm::Blowfish, Algorithm::Des),
                         [](const testing::TestParamInfo<Algorithm> &info) {
                             return info.param == Algorithm::Blowfish ? "Blowfish" : "Des";
                         });

TEST(BlockCipherStrategyTest, UnknownCipherTypeOrMissingKeyLeavesNoCipher)
{
    const QByteArray payload = encryptPayload(Algorithm::Blowfish, pattern(100));

    DecryptionStrategy unknown(3);
    EXPECT_EQ(unknown.blockCipher(), nullptr);
    EXPECT_EQ(unknown.cipherFor(0), nullptr);
    EXPECT_EQ(processAll(unknown, payload, payload.size()).outputs, QList<qint64>{-1});

    // The braces matter: with parentheses this line would declare a function instead of an object.
    FixedKeyProvider noKey{QByteArray()};
    DecryptionStrategy keyless(1, noKey);
    EXPECT_EQ(keyless.blockCipher(), nullptr);
    EXPECT_EQ(keyless.cipherFor(1), nullptr);
    EXPECT_EQ(processAll(keyless, payload, payload.size()).outputs, QList<qint64>{-1});
}

TEST(BlockCipherStrategyTest, InstancesAreKeyedOnceByTheFirstRequest)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        const Algorithm algorithm = type == 1 ? Algorithm::Blowfish : Algorithm::Des;
        DecryptionStrategy first(type);
        FixedKeyProvider otherKey(QByteArray::fromHex("0011223344556677"));
        // Has to come after first. The key given first stays with the shared cipher, so this other
        // key has no effect, and data encrypted with the built-in key still decrypts.
        DecryptionStrategy second(type, otherKey);
        ASSERT_NE(first.blockCipher(), nullptr);
        EXPECT_EQ(second.blockCipher(), first.blockCipher());
        EXPECT_EQ(second.cipherFor(type), first.blockCipher());

        // Still decrypts what the built-in key encrypted.
        const QByteArray plain = pattern(1000);
        const QByteArray payload = encryptPayload(algorithm, plain);
        EXPECT_EQ(processAll(second, payload, payload.size()).plain, plain);
    }
    EXPECT_NE(DecryptionStrategy(1).blockCipher(), DecryptionStrategy(2).blockCipher());
}

TEST(BlockCipherStrategyTest, ConcurrentRequestsShareOneInstance)
{
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed. Joining before the checks makes the results visible here.
    std::vector<CBlockCipher *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = DecryptionStrategy(i % 2 ? 1 : 2).blockCipher(); });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NE(seen[i], nullptr);
        // Odd slots asked for type 1 and even ones for type 2, so elements 1 and 0 are the
        // references for their halves.
        EXPECT_EQ(seen[i], seen[i % 2]);
    }
}

TEST(KeyProviderDefaultTest, HandsOutTheBuiltInEightByteKey)
{
    KeyProviderDefault &provider = KeyProviderDefault::instance();
    EXPECT_EQ(&provider, &KeyProviderDefault::instance());
    ASSERT_NE(provider.key(), nullptr);
    EXPECT_EQ(provider.keyLength(), 8);
    // Compares pointers, not contents: repeated calls must hand out the same storage.
    EXPECT_EQ(provider.key(), KeyProviderDefault::instance().key());
}

} // namespace
