#include "payload/flac_shared_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

char patternByte(quint64 index)
{
    return char((index * 7 + index / 251) & 0xff);
}

std::vector<char> pattern(quint64 from, int count)
{
    std::vector<char> bytes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[size_t(i)] = patternByte(from + quint64(i));
    return bytes;
}

// Pushes `total` pattern bytes in pieces of varying size, then closes input.
void produce(FlacSharedBuffer &buffer, quint64 total)
{
    quint64 sent = 0;
    int piece = 1;
    while (sent < total) {
        const int count = int(std::min<quint64>(quint64(piece), total - sent));
        const std::vector<char> bytes = pattern(sent, count);
        int pushed = 0;
        while (pushed < count) {
            const int n = buffer.pushBytes(bytes.data() + pushed, count - pushed);
            ASSERT_GT(n, 0);
            pushed += n;
        }
        sent += quint64(count);
        piece = piece * 3 % 70001 + 1;
    }
    buffer.closeInput();
}

// Pops until the end of input; returns the byte count, or ~0 on a wrong byte.
quint64 consume(FlacSharedBuffer &buffer)
{
    std::vector<char> bytes(100000);
    quint64 received = 0;
    int piece = 5;
    for (;;) {
        const int n = buffer.popBytes(bytes.data(), piece);
        if (n <= 0)
            return n == 0 ? received : ~quint64(0);
        for (int i = 0; i < n; ++i)
            if (bytes[size_t(i)] != patternByte(received + quint64(i)))
                return ~quint64(0);
        received += quint64(n);
        piece = piece * 5 % 99991 + 1;
    }
}

TEST(FlacSharedBufferTest, BytesPassThroughInOrderAcrossRingWraps)
{
    FlacSharedBuffer buffer;
    const quint64 total = 2 * FlacSharedBuffer::ringSize + 12345;
    std::thread producer([&] { produce(buffer, total); });
    const quint64 received = consume(buffer);
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_FALSE(buffer.isAborted());
}

TEST(FlacSharedBufferTest, ClosingRightAfterTheLastBytesLosesNothing)
{
    for (int round = 0; round < 300; ++round) {
        FlacSharedBuffer buffer;
        const quint64 total = quint64(round % 7) * 3;
        std::thread producer([&] { produce(buffer, total); });
        const quint64 received = consume(buffer);
        producer.join();
        ASSERT_EQ(received, total) << "round " << round;
    }
}

TEST(FlacSharedBufferTest, EndOfInputComesOnlyAfterTheRingIsEmpty)
{
    FlacSharedBuffer buffer;
    const std::vector<char> bytes = pattern(0, 10);
    ASSERT_EQ(buffer.pushBytes(bytes.data(), 10), 10);
    buffer.closeInput();
    char out[100];
    EXPECT_EQ(buffer.popBytes(out, 4), 4);
    EXPECT_EQ(buffer.popBytes(out + 4, 100), 6);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out));
    EXPECT_EQ(buffer.popBytes(out, 100), 0);
    EXPECT_EQ(buffer.popBytes(out, 100), 0);
}

TEST(FlacSharedBufferTest, FullRingTakesOnlyWhatFits)
{
    FlacSharedBuffer buffer;
    std::vector<char> bytes(FlacSharedBuffer::ringSize + 100, 'a');
    EXPECT_EQ(buffer.pushBytes(bytes.data(), int(bytes.size())), int(FlacSharedBuffer::ringSize));
    char out[50];
    EXPECT_EQ(buffer.popBytes(out, 50), 50);
    EXPECT_EQ(buffer.pushBytes(bytes.data(), 100), 50);
}

TEST(FlacSharedBufferTest, SamplesKeepTheirLowSixteenBitsOfChannelZero)
{
    FlacSharedBuffer buffer;
    const FLAC__int32 left[] = {0x123456, -1, 0x10000, -32768, 32767};
    const FLAC__int32 right[] = {7, 7, 7, 7, 7};
    const FLAC__int32 *const channels[] = {left, right};
    ASSERT_TRUE(buffer.pushSamples(channels, 4));

    SampleBlock *block = buffer.nextBlock();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->count, 4u);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(block->samples);
    const unsigned char expected[] = {0x56, 0x34, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes));
    buffer.recycleBlock(block);
    EXPECT_EQ(block->count, 0u);
}

// Frames carry their number in every sample, so order and loss show.
void decodeFrames(FlacSharedBuffer &buffer, int frames)
{
    std::vector<FLAC__int32> samples(300);
    const FLAC__int32 *const channels[] = {samples.data()};
    for (int f = 0; f < frames; ++f) {
        std::fill(samples.begin(), samples.end(), f);
        ASSERT_TRUE(buffer.pushSamples(channels, quint32(1 + f % 300)));
    }
    buffer.finishDecoding();
}

// Takes blocks until the end; returns how many arrived in order, or -1.
int writeFrames(FlacSharedBuffer &buffer)
{
    int received = 0;
    while (SampleBlock *block = buffer.nextBlock()) {
        const bool inOrder = block->count == quint32(1 + received % 300) && block->samples[0] == quint16(received)
                             && block->samples[block->count - 1] == quint16(received);
        buffer.recycleBlock(block);
        if (!inOrder)
            return -1;
        ++received;
    }
    return buffer.isAborted() ? -1 : received;
}

TEST(FlacSharedBufferTest, BlocksAreReusedAndFinishingLosesNone)
{
    for (int round = 0; round < 200; ++round) {
        FlacSharedBuffer buffer;
        // More frames than blocks in most rounds, so the decoder waits for recycled ones.
        const int frames = (round * 13) % 100;
        std::thread decoder([&] { decodeFrames(buffer, frames); });
        const int received = writeFrames(buffer);
        decoder.join();
        ASSERT_EQ(received, frames) << "round " << round;
    }
}

TEST(FlacSharedBufferTest, EveryOperationFailsOnceAborted)
{
    FlacSharedBuffer buffer;
    const std::vector<char> bytes = pattern(0, 100);
    ASSERT_EQ(buffer.pushBytes(bytes.data(), 100), 100);
    const FLAC__int32 samples[] = {1, 2, 3};
    const FLAC__int32 *const channels[] = {samples};
    ASSERT_TRUE(buffer.pushSamples(channels, 3));

    buffer.abort();

    char out[100];
    EXPECT_TRUE(buffer.isAborted());
    EXPECT_EQ(buffer.pushBytes(bytes.data(), 100), -1);
    EXPECT_EQ(buffer.popBytes(out, 100), -1);
    EXPECT_FALSE(buffer.pushSamples(channels, 3));
    EXPECT_EQ(buffer.nextBlock(), nullptr);
    buffer.finishDecoding();
    EXPECT_EQ(buffer.nextBlock(), nullptr);
}

enum class Side { Extractor, Decoder, Writer };

struct AbortCase {
    const char *name;
    Side aborter;
};

class FlacSharedBufferAbortTest : public ::testing::TestWithParam<AbortCase>
{
};

// The two threads that do not abort are put into their waits (as far as they
// get before the abort lands); the third side aborts from its own thread.
// Whatever the order, every waiter must come back with its failure value.
TEST_P(FlacSharedBufferAbortTest, AbortFromOneSideEndsTheOtherSidesWaits)
{
    const Side aborter = GetParam().aborter;
    for (int round = 0; round < 20; ++round) {
        FlacSharedBuffer buffer;
        std::vector<char> full(aborter == Side::Extractor ? 10 : FlacSharedBuffer::ringSize, 'f');
        if (aborter != Side::Extractor) {
            ASSERT_EQ(buffer.pushBytes(full.data(), int(full.size())), int(full.size()));
        }
        std::vector<FLAC__int32> samples(16, 1);
        const FLAC__int32 *const channels[] = {samples.data()};
        if (aborter == Side::Writer) {
            for (int i = 0; i < FlacSharedBuffer::blockCount; ++i)
                ASSERT_TRUE(buffer.pushSamples(channels, 16));
        }

        std::atomic<int> failures{0};
        std::vector<std::thread> waiters;
        if (aborter != Side::Extractor)
            waiters.emplace_back([&] { failures += buffer.pushBytes(full.data(), 10) == -1; });
        if (aborter != Side::Decoder) {
            if (aborter == Side::Writer) {
                waiters.emplace_back([&] { failures += !buffer.pushSamples(channels, 16); });
            } else {
                waiters.emplace_back([&] {
                    char out[10];
                    failures += buffer.popBytes(out, 10) == -1;
                });
            }
        }
        if (aborter != Side::Writer)
            waiters.emplace_back([&] { failures += buffer.nextBlock() == nullptr; });

        std::thread([&] { buffer.abort(); }).join();
        for (std::thread &t : waiters)
            t.join();
        ASSERT_EQ(failures.load(), 2) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, FlacSharedBufferAbortTest,
                         ::testing::Values(AbortCase{"Extractor", Side::Extractor}, AbortCase{"Decoder", Side::Decoder},
                                           AbortCase{"Writer", Side::Writer}),
                         [](const ::testing::TestParamInfo<AbortCase> &info) { return std::string(info.param.name); });

TEST(FlacSharedBufferTest, AbortDuringAFullRunEndsAllThreads)
{
    for (int round = 0; round < 30; ++round) {
        FlacSharedBuffer buffer;
        std::atomic<bool> producerFailed{false};
        std::thread producer([&] {
            const std::vector<char> bytes = pattern(0, 4096);
            for (;;) {
                if (buffer.pushBytes(bytes.data(), 4096) < 0) {
                    producerFailed = true;
                    return;
                }
            }
        });
        std::thread decoder([&] {
            char in[1000];
            std::vector<FLAC__int32> samples(1000, 3);
            const FLAC__int32 *const channels[] = {samples.data()};
            int frames = 0;
            while (buffer.popBytes(in, 1000) > 0) {
                if (!buffer.pushSamples(channels, 1000))
                    return;
                if (++frames == 40 + round)
                    buffer.abort();
            }
        });
        int written = 0;
        while (SampleBlock *block = buffer.nextBlock()) {
            ++written;
            buffer.recycleBlock(block);
        }
        producer.join();
        decoder.join();
        EXPECT_TRUE(producerFailed.load());
        EXPECT_TRUE(buffer.isAborted());
        EXPECT_LE(written, 40 + round);
    }
}

} // namespace
