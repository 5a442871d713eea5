#include "payload/flac_shared_buffer.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

static_assert((FlacSharedBuffer::ringSize & (FlacSharedBuffer::ringSize - 1)) == 0,
              "ring indices are taken with a mask");

FlacSharedBuffer::FlacSharedBuffer() : ring(new char[ringSize])
{
    for (auto &block : blocks) {
        block.reset(new SampleBlock());
        freeQueue.push(block.get());
    }
}

FlacSharedBuffer::~FlacSharedBuffer() = default;

int FlacSharedBuffer::pushBytes(const char *bytes, int count)
{
    std::unique_lock<std::mutex> lock(ringLock);
    spaceAvailable.wait(lock, [this] { return aborted.load() || ringWriteCount - ringReadCount < ringSize; });
    if (aborted.load())
        return -1;

    const quint64 space = ringSize - (ringWriteCount - ringReadCount);
    const quint64 n = std::min<quint64>(space, quint64(std::max(count, 0)));
    const quint64 start = ringWriteCount & (ringSize - 1);
    const quint64 first = std::min(n, ringSize - start);
    std::memcpy(ring.get() + start, bytes, first);
    std::memcpy(ring.get(), bytes + first, n - first);
    ringWriteCount += n;
    lock.unlock();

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
    dataAvailable.wait(lock, [this] { return aborted.load() || ringWriteCount != ringReadCount || !inputOpen; });
    if (aborted.load())
        return -1;

    const quint64 used = ringWriteCount - ringReadCount;
    const quint64 n = std::min<quint64>(used, quint64(std::max(count, 0)));
    const quint64 start = ringReadCount & (ringSize - 1);
    const quint64 first = std::min(n, ringSize - start);
    std::memcpy(buffer, ring.get() + start, first);
    std::memcpy(buffer + first, ring.get(), n - first);
    ringReadCount += n;
    lock.unlock();

    if (n > 0)
        spaceAvailable.notify_all();
    return int(n);
}

bool FlacSharedBuffer::pushSamples(const FLAC__int32 *const channels[], quint32 samplesPerChannel)
{
    std::unique_lock<std::mutex> lock(queueLock);
    freeAvailable.wait(lock, [this] { return aborted.load() || !freeQueue.isEmpty(); });
    if (aborted.load())
        return false;
    SampleBlock *block = freeQueue.pop();
    lock.unlock();

    // The block belongs to this thread until it is queued as filled.
    const quint32 count = std::min(samplesPerChannel, SampleBlock::capacity);
    const FLAC__int32 *channel0 = channels[0];
    for (quint32 i = 0; i < count; ++i)
        block->samples[i] = qToLittleEndian(quint16(channel0[i]));
    block->count = count;

    lock.lock();
    filledQueue.push(block);
    lock.unlock();
    filledAvailable.notify_all();
    return true;
}

void FlacSharedBuffer::finishDecoding()
{
    // Signalled under the lock: this is the decode thread's last touch of the
    // buffer, and runSucceeded() must see it done before the buffer goes away.
    std::lock_guard<std::mutex> lock(queueLock);
    decodingFinished = true;
    filledAvailable.notify_all();
}

SampleBlock *FlacSharedBuffer::nextBlock()
{
    std::unique_lock<std::mutex> lock(queueLock);
    filledAvailable.wait(lock, [this] { return aborted.load() || !filledQueue.isEmpty() || decodingFinished; });
    if (aborted.load() || filledQueue.isEmpty())
        return nullptr;
    return filledQueue.pop();
}

void FlacSharedBuffer::recycleBlock(SampleBlock *block)
{
    block->count = 0;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        freeQueue.push(block);
    }
    freeAvailable.notify_all();
}

bool FlacSharedBuffer::runSucceeded()
{
    std::lock_guard<std::mutex> lock(queueLock);
    return !aborted.load();
}

void FlacSharedBuffer::abort()
{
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
