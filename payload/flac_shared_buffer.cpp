/*
 * Moves data between the three threads under two independent locks. ringLock guards the byte
 * counters and queueLock the two block queues; the bytes and samples themselves are copied with
 * neither held, because each region or block has one owner at a time. A block travels from
 * freeQueue to fillingBlock, filledQueue, the writer and back. Input ends with closeInput(),
 * decoding with finishDecoding(), and abort() overrides both by making every wait return failure.
 */
#include "payload/flac_shared_buffer.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

// The counters only grow and are masked on use: count 16777220 & 16777215 gives index 4.
static_assert((FlacSharedBuffer::ringSize & (FlacSharedBuffer::ringSize - 1)) == 0,
              "ring indices are taken with a mask");
static_assert(FlacSharedBuffer::spaceBatch <= FlacSharedBuffer::ringSize, "the room waited for must fit in the ring");

void storeLowSixteenBits(const FLAC__int32 *samples, quint32 count, quint16 *out)
{
    // Runs of a fixed length, which the compiler turns into vector code at -O2.
    constexpr quint32 run = 16;
    // With 4100 samples the runs cover 4096 and the last loop stores the other 4.
    const FLAC__int32 *const runsEnd = samples + (count - count % run);
    for (; samples != runsEnd; samples += run, out += run)
        for (quint32 i = 0; i < run; ++i)
            out[i] = qToLittleEndian(quint16(samples[i]));
    for (quint32 i = 0; i < count % run; ++i)
        out[i] = qToLittleEndian(quint16(samples[i]));
}

FlacSharedBuffer::FlacSharedBuffer() : ring(new char[ringSize])
{
    // Only these 32 blocks circulate, so a queue of 32 entries cannot overwrite one it still
    // holds.
    for (auto &block : blocks) {
        block.reset(new SampleBlock());
        freeQueue.push(block.get());
    }
}

FlacSharedBuffer::~FlacSharedBuffer() = default;

int FlacSharedBuffer::pushBytes(const char *bytes, int count)
{
    std::unique_lock<std::mutex> lock(ringLock);
    if (!aborted.load() && ringUsed() == ringSize) {
        spaceWanted = spaceBatch;
        // Room is compared with the whole batch, so a pop that frees a few bytes does not end the
        // wait.
        spaceAvailable.wait(lock, [this] { return aborted.load() || ringSize - ringUsed() >= spaceWanted; });
        spaceWanted = 0;
    }
    if (aborted.load())
        return -1;

    // Takes what fits, possibly less than count; a negative count is treated as 0.
    const quint64 n = std::min<quint64>(ringSize - ringUsed(), quint64(std::max(count, 0)));
    const quint64 start = ringWriteCount & (ringSize - 1);
    lock.unlock();

    // The free part of the ring is this thread's until the count moves on,
    // so the copy needs no lock and does not hold up the decoder.
    const quint64 first = std::min(n, ringSize - start);
    // At start 16777200 with n 100, 16 bytes go to the end of the ring and 84 to its beginning.
    std::memcpy(ring.get() + start, bytes, first);
    std::memcpy(ring.get(), bytes + first, n - first);

    lock.lock();
    // Publishes the bytes: popBytes() cannot see them before this, so the copy must come first.
    ringWriteCount += n;
    const bool wake = dataWanted && n > 0;
    lock.unlock();

    if (wake)
        dataAvailable.notify_all();
    return int(n);
}

void FlacSharedBuffer::closeInput()
{
    {
        std::lock_guard<std::mutex> lock(ringLock);
        inputOpen = false;
    }
    dataAvailable.notify_all();
}

int FlacSharedBuffer::popBytes(char *buffer, int count)
{
    std::unique_lock<std::mutex> lock(ringLock);
    if (!aborted.load() && ringUsed() == 0 && inputOpen) {
        dataWanted = true;
        dataAvailable.wait(lock, [this] { return aborted.load() || ringUsed() != 0 || !inputOpen; });
        dataWanted = false;
    }
    if (aborted.load())
        return -1;

    // After closeInput() the bytes still in the ring are handed out first; for a positive count, n
    // is 0 only once it is empty.
    const quint64 n = std::min<quint64>(ringUsed(), quint64(std::max(count, 0)));
    const quint64 start = ringReadCount & (ringSize - 1);
    lock.unlock();

    // The filled part is this thread's until the count moves on.
    const quint64 first = std::min(n, ringSize - start);
    std::memcpy(buffer, ring.get() + start, first);
    std::memcpy(buffer + first, ring.get(), n - first);

    lock.lock();
    ringReadCount += n;
    const bool wake = spaceWanted != 0 && ringSize - ringUsed() >= spaceWanted;
    lock.unlock();

    if (wake)
        spaceAvailable.notify_all();
    return int(n);
}

bool FlacSharedBuffer::pushSamples(const FLAC__int32 *const channels[], quint32 samplesPerChannel)
{
    // FLAC frames hold at most 65535 samples per channel, so one always fits an empty block.
    const quint32 count = std::min(samplesPerChannel, SampleBlock::capacity);
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    // Sixteen frames of 4096 samples fill a block exactly; the seventeenth finds no room and
    // queues it.
    if (fillingBlock && fillingBlock->count + count > SampleBlock::capacity) {
        lock.lock();
        filledQueue.push(fillingBlock);
        fillingBlock = nullptr;
        const bool wake = filledWanted;
        lock.unlock();
        if (wake)
            filledAvailable.notify_all();
    }
    if (!fillingBlock) {
        lock.lock();
        if (!aborted.load() && freeQueue.isEmpty()) {
            freeWanted = true;
            freeAvailable.wait(lock, [this] { return aborted.load() || !freeQueue.isEmpty(); });
            freeWanted = false;
        }
        if (aborted.load())
            return false;
        fillingBlock = freeQueue.pop();
        lock.unlock();
    } else if (aborted.load()) {
        return false;
    }

    // The block belongs to this thread until it is queued as filled.
    storeLowSixteenBits(channels[0], count, fillingBlock->samples + fillingBlock->count);
    fillingBlock->count += count;
    return true;
}

void FlacSharedBuffer::finishDecoding()
{
    // Signalled under the lock: this is the decode thread's last touch of the
    // buffer, and runSucceeded() must see it done before the buffer goes away.
    std::lock_guard<std::mutex> lock(queueLock);
    if (fillingBlock) {
        filledQueue.push(fillingBlock);
        fillingBlock = nullptr;
    }
    decodingFinished = true;
    filledAvailable.notify_all();
}

SampleBlock *FlacSharedBuffer::nextBlock()
{
    std::unique_lock<std::mutex> lock(queueLock);
    if (!aborted.load() && filledQueue.isEmpty() && !decodingFinished) {
        filledWanted = true;
        filledAvailable.wait(lock, [this] { return aborted.load() || !filledQueue.isEmpty() || decodingFinished; });
        filledWanted = false;
    }
    // On abort the blocks still queued are dropped, while after finishDecoding() they are handed
    // out until none is left.
    if (aborted.load() || filledQueue.isEmpty())
        return nullptr;
    return filledQueue.pop();
}

void FlacSharedBuffer::recycleBlock(SampleBlock *block)
{
    // Reset while the writer still owns the block, because pushSamples() appends at count.
    block->count = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        freeQueue.push(block);
        wake = freeWanted;
    }
    if (wake)
        freeAvailable.notify_all();
}

bool FlacSharedBuffer::runSucceeded()
{
    std::lock_guard<std::mutex> lock(queueLock);
    return !aborted.load();
}

void FlacSharedBuffer::abort()
{
    // Set before the locks are taken: a waiter either sees the flag in its test or is already
    // asleep when the notification comes, so none misses it.
    aborted.store(true);
    // The two locks are taken one after the other, never together.
    {
        std::lock_guard<std::mutex> lock(ringLock);
        inputOpen = false;
        dataAvailable.notify_all();
        spaceAvailable.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(queueLock);
        filledAvailable.notify_all();
        freeAvailable.notify_all();
    }
}
