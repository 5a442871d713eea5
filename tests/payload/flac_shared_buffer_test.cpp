/*
 * Exercises the buffer that joins three threads: an extractor pushes compressed bytes into a ring,
 * a decoder pops them and pushes samples, and a writer takes the samples in blocks and gives the
 * blocks back. Bytes and samples are computed from their position in the stream, so loss,
 * repetition and reordering all show. Single-threaded tests pin down exact counts and end
 * conditions, while the threaded ones repeat many rounds to vary the timing. A normal run ends
 * with closeInput after the last byte and finishDecoding after the last sample; abort ends every
 * wait at once.
 */
#include "payload/flac_shared_buffer.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Multiplying by 7 alone would repeat every 256 bytes and hide a shift by that much. The slow term
// index / 251 prevents it: byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1.
char patternByte(quint64 index)
{
    return char((index * 7 + index / 251) & 0xff);
}

// from is the position in the whole stream, so pieces made separately join without a seam.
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
    // The piece sizes run 1, 4, 13, 40 and so on, up to 70001 at most, so pieces meet the end of
    // the ring at changing offsets.
    quint64 sent = 0;
    int piece = 1;
    while (sent < total) {
        const int count = int(std::min<quint64>(quint64(piece), total - sent));
        const std::vector<char> bytes = pattern(sent, count);
        int pushed = 0;
        while (pushed < count) {
            // A push may take fewer bytes than offered when the ring is nearly full, so the rest
            // is offered again. It waits for space rather than returning 0, and gives -1 after an
            // abort.
            const int n = buffer.pushBytes(bytes.data() + pushed, count - pushed);
            ASSERT_GT(n, 0);
            pushed += n;
        }
        sent += quint64(count);
        piece = piece * 3 % 70001 + 1;
    }
    // Without this the consumer would wait for more bytes once the ring is empty.
    buffer.closeInput();
}

// Pops until the end of input; returns the byte count, or ~0 on a wrong byte.
quint64 consume(FlacSharedBuffer &buffer)
{
    // Large enough for the biggest request, since piece * 5 % 99991 + 1 is at most 99991.
    std::vector<char> bytes(100000);
    quint64 received = 0;
    int piece = 5;
    for (;;) {
        const int n = buffer.popBytes(bytes.data(), piece);
        // 0 is the end of input. A negative count means aborted and gives the same result as a
        // wrong byte, a value no expected total can equal.
        if (n <= 0)
            return n == 0 ? received : ~quint64(0);
        // Checks the n bytes received, which may be fewer than were asked for.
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
    // More than twice the ring, so its end is passed at least twice and by a length that does not
    // line up with it.
    const quint64 total = 2 * FlacSharedBuffer::ringSize + 12345;
    std::thread producer([&] { produce(buffer, total); });
    const quint64 received = consume(buffer);
    // Joined before the checks, so that no thread still uses the buffer when the test ends.
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_FALSE(buffer.isAborted());
}

TEST(FlacSharedBufferTest, ClosingRightAfterTheLastBytesLosesNothing)
{
    for (int round = 0; round < 300; ++round) {
        FlacSharedBuffer buffer;
        // Totals of 0 to 18 bytes: 18 is sent as pieces of 1, 4 and 13. With 0 the close is the
        // only event, and it must wake a consumer that is already waiting.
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
    // Asks for more than is left: the remaining 6 bytes come back at once instead of a wait for
    // 100.
    EXPECT_EQ(buffer.popBytes(out + 4, 100), 6);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out));
    EXPECT_EQ(buffer.popBytes(out, 100), 0);
    // The end is lasting, so asking again gives 0 again.
    EXPECT_EQ(buffer.popBytes(out, 100), 0);
}

TEST(FlacSharedBufferTest, FullRingTakesOnlyWhatFits)
{
    FlacSharedBuffer buffer;
    std::vector<char> bytes(FlacSharedBuffer::ringSize + 100, 'a');
    EXPECT_EQ(buffer.pushBytes(bytes.data(), int(bytes.size())), int(FlacSharedBuffer::ringSize));
    char out[50];
    // Room must be made before the next push, which on a full ring would wait forever in this
    // single thread. The 50 bytes freed here are exactly what the push of 100 can then place.
    EXPECT_EQ(buffer.popBytes(out, 50), 50);
    EXPECT_EQ(buffer.pushBytes(bytes.data(), 100), 50);
}

TEST(FlacSharedBufferTest, SamplesKeepTheirLowSixteenBitsOfChannelZero)
{
    FlacSharedBuffer buffer;
    // 0x123456 and 0x10000 have bits above the low 16, -1 and -32768 are negative. Four samples
    // are pushed, so the fifth must not appear, nor any 7 of the second channel.
    const FLAC__int32 left[] = {0x123456, -1, 0x10000, -32768, 32767};
    const FLAC__int32 right[] = {7, 7, 7, 7, 7};
    const FLAC__int32 *const channels[] = {left, right};
    ASSERT_TRUE(buffer.pushSamples(channels, 4));
    // Releases the block although 4 samples do not fill it; afterwards nextBlock reports the end
    // with null.
    buffer.finishDecoding();

    SampleBlock *block = buffer.nextBlock();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->count, 4u);
    // Compared byte by byte, because the blocks hold the little-endian form that goes to the file:
    // 0x123456 is stored as 56 34.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(block->samples);
    const unsigned char expected[] = {0x56, 0x34, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes));
    buffer.recycleBlock(block);
    // The buffer still owns the block after recycling, so it can be looked at; it must be empty
    // for its next use.
    EXPECT_EQ(block->count, 0u);
    EXPECT_EQ(buffer.nextBlock(), nullptr);
}

TEST(FlacSharedBufferTest, StoringSixteenBitsHandlesEveryRunLength)
{
    // Lengths around the vectorised runs of 16, so the tail loop is covered too.
    std::vector<FLAC__int32> samples(70);
    // The samples have different low halves and run from negative to positive. Sample 1 is 0x10101
    // - 0x200000, whose low 16 bits are 0x0101; clamping instead of cutting would give another
    // value.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = FLAC__int32(i * 0x10101) - 0x200000;
    for (quint32 count : {0u, 1u, 15u, 16u, 17u, 33u, 70u}) {
        // One element longer than the samples, so that even for count 70 there is a marker behind
        // the last one written. A changed marker means that the function wrote too far.
        std::vector<quint16> out(samples.size() + 1, 0xabcd);
        storeLowSixteenBits(samples.data(), count, out.data());
        for (quint32 i = 0; i < count; ++i)
            ASSERT_EQ(qFromLittleEndian(out[i]), quint16(samples[i])) << "count " << count << ", sample " << i;
        EXPECT_EQ(out[count], 0xabcd) << "count " << count;
    }
}

// Frame f has frameSize(f) samples, each holding f: the writer can tell
// order, loss and the frame boundaries inside its packed blocks. Every third
// frame is large, so that far more blocks than the 32 pass through.
quint32 frameSize(int f)
{
    // Frames 0, 1 and 2 have 1, 38 and 40194 samples. The result lies between 1 and 65535 and must
    // not exceed SampleBlock::capacity, the size of the buffer decodeFrames fills.
    return f % 3 == 2 ? 40000 + quint32(f) * 97 % 25536 : 1 + quint32(f) * 37 % 300;
}

void decodeFrames(FlacSharedBuffer &buffer, int frames)
{
    std::vector<FLAC__int32> samples(SampleBlock::capacity);
    const FLAC__int32 *const channels[] = {samples.data()};
    for (int f = 0; f < frames; ++f) {
        std::fill(samples.begin(), samples.begin() + frameSize(f), f);
        ASSERT_TRUE(buffer.pushSamples(channels, frameSize(f)));
    }
    // Hands over the last, partly filled block and lets the writer's loop end.
    buffer.finishDecoding();
}

// Takes blocks until the end; returns how many whole frames arrived in
// order, or -1 on a wrong or missing sample.
int writeFrames(FlacSharedBuffer &buffer)
{
    // Both counters live across blocks, because the limits of a block need not be those of a
    // frame.
    int frame = 0;
    quint32 inFrame = 0;
    while (SampleBlock *block = buffer.nextBlock()) {
        // An empty block counts as an error, since it should never have been queued.
        bool inOrder = block->count > 0;
        for (quint32 i = 0; i < block->count && inOrder; ++i) {
            inOrder = block->samples[i] == quint16(frame);
            if (++inFrame == frameSize(frame)) {
                ++frame;
                inFrame = 0;
            }
        }
        buffer.recycleBlock(block);
        if (!inOrder)
            return -1;
    }
    // Null from nextBlock also follows an abort, and the stream may stop inside a frame. Both give
    // -1, so a count is returned only when whole frames arrived.
    return buffer.isAborted() || inFrame != 0 ? -1 : frame;
}

TEST(FlacSharedBufferTest, BlocksAreReusedAndFinishingLosesNone)
{
    // Round 0 has no frames, so finishing is all the decoder does; rounds 1 and 11 have 13 and
    // 143.
    for (int round = 0; round < 60; ++round) {
        FlacSharedBuffer buffer;
        // Up to about 50 blocks' worth, so in most rounds the decoder waits
        // for recycled blocks and the writer for queued ones.
        const int frames = (round * 13) % 150;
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

    // Bytes and samples are still waiting in the buffer at this point. The calls below must fail
    // all the same: an abort discards what is queued instead of letting it drain.
    buffer.abort();

    char out[100];
    EXPECT_TRUE(buffer.isAborted());
    EXPECT_EQ(buffer.pushBytes(bytes.data(), 100), -1);
    EXPECT_EQ(buffer.popBytes(out, 100), -1);
    EXPECT_FALSE(buffer.pushSamples(channels, 3));
    EXPECT_EQ(buffer.nextBlock(), nullptr);
    // Finishing after an abort must not release the three pending samples as a last block.
    buffer.finishDecoding();
    EXPECT_EQ(buffer.nextBlock(), nullptr);
}

enum class Side { Extractor, Decoder, Writer };

struct AbortCase {
    const char *name;
    Side aborter;
};

void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.name; }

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
        // When the decoder or the writer aborts, the ring is filled first so that the extractor's
        // push has to wait. When the extractor aborts, the ring stays empty and the decoder waits
        // in popBytes.
        std::vector<char> full(aborter == Side::Extractor ? 10 : FlacSharedBuffer::ringSize, 'f');
        if (aborter != Side::Extractor) {
            ASSERT_EQ(buffer.pushBytes(full.data(), int(full.size())), int(full.size()));
        }
        // Frames that fill a block each, so that the decoder runs out of blocks.
        std::vector<FLAC__int32> samples(SampleBlock::capacity, 1);
        const FLAC__int32 *const channels[] = {samples.data()};
        // Uses up all the blocks, so the decoder's next push waits for a recycled one that never
        // comes.
        if (aborter == Side::Writer) {
            for (int i = 0; i < FlacSharedBuffer::blockCount; ++i)
                ASSERT_TRUE(buffer.pushSamples(channels, SampleBlock::capacity));
        }

        // Atomic because two waiting threads add to it at the same time.
        std::atomic<int> failures{0};
        std::vector<std::thread> waiters;
        if (aborter != Side::Extractor)
            waiters.emplace_back([&] { failures += buffer.pushBytes(full.data(), 10) == -1; });
        if (aborter != Side::Decoder) {
            if (aborter == Side::Writer) {
                waiters.emplace_back([&] { failures += !buffer.pushSamples(channels, SampleBlock::capacity); });
            } else {
                waiters.emplace_back([&] {
                    char out[10];
                    failures += buffer.popBytes(out, 10) == -1;
                });
            }
        }
        // In these cases no samples were pushed, so the writer has nothing to take and waits.
        if (aborter != Side::Writer)
            waiters.emplace_back([&] { failures += buffer.nextBlock() == nullptr; });

        std::thread([&] { buffer.abort(); }).join();
        for (std::thread &t : waiters)
            t.join();
        // Each case starts exactly two waiters. One that makes its call after the abort fails as
        // well, so the count does not depend on timing.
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
            // Never closes the input, so the abort is the only thing that can end this loop.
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
                // Aborts from within the decoder's loop after 40 + round frames; its own next
                // popBytes then returns -1 and ends the loop.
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
        // Frames may be packed together in a block, so there is at most one block per pushed
        // frame: 40 in round 0. Fewer are normal, as the abort drops what is still queued.
        EXPECT_LE(written, 40 + round);
    }
}

} // namespace
