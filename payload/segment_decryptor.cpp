/*
 * Spreads the CBC decryption of one buffer over the calling thread and its helpers. decrypt()
 * publishes a batch under the lock, raises the batch number and wakes the helpers, then joins them
 * in work(), where threads claim segment indexes until none is left. The lock guards the batch
 * fields, while the cipher itself runs outside it. decrypt() returns once the finished count meets
 * the segment count.
 */
#include "payload/segment_decryptor.h"

#include "payload/block_cipher.h"

#include "payload/worker_thread.h"

SegmentDecryptor::SegmentDecryptor(const CBlockCipher &cipher, int helpers) : cipher(cipher)
{
    for (int i = 0; i < helpers; ++i) {
        auto thread = std::make_unique<WorkerThread>([this] { help(); });
        if (!thread->isRunning())
            break; // fewer helpers: the caller takes their share
        threads.push_back(std::move(thread));
    }
}

SegmentDecryptor::~SegmentDecryptor()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    batchReady.notify_all();
    for (const std::unique_ptr<WorkerThread> &thread : threads)
        thread->join();
}

void SegmentDecryptor::decrypt(char *data, qint64 size, qint64 segmentStride, std::vector<int> &plainLengths)
{
    // Rounds up so that a short tail is a segment too: 112 bytes at stride 48 give 159 / 48 = 3,
    // the last one 16 bytes long.
    const int count = int((size + segmentStride - 1) / segmentStride);
    plainLengths.assign(size_t(count), 0);
    {
        const std::lock_guard<std::mutex> guard(lock);
        buffer = data;
        length = size;
        stride = segmentStride;
        results = plainLengths.data();
        segmentCount = count;
        nextSegment = 0;
        finishedSegments = 0;
        ++batch;
    }
    batchReady.notify_all();
    work();
    std::unique_lock<std::mutex> waiting(lock);
    // Helpers may still be decrypting when the caller finds nothing left to claim, and they write
    // into data and plainLengths.
    batchDone.wait(waiting, [this] { return finishedSegments == segmentCount; });
    buffer = nullptr;
    results = nullptr;
}

void SegmentDecryptor::help()
{
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> waiting(lock);
            // Comparing batch numbers catches a batch posted before this helper began to wait.
            batchReady.wait(waiting, [&] { return stopping || batch != seen; });
            if (stopping)
                return;
            seen = batch;
        }
        work();
    }
}

void SegmentDecryptor::work()
{
    std::unique_lock<std::mutex> guard(lock);
    while (nextSegment < segmentCount) {
        const int index = nextSegment++;
        char *segment = buffer + qint64(index) * stride;
        const int size = int(qMin(stride, length - qint64(index) * stride));
        guard.unlock();
        const int plain = cipher.decryptCbc(segment, size);
        guard.lock();
        results[index] = plain;
        if (++finishedSegments == segmentCount)
            batchDone.notify_one();
    }
}
