#pragma once

#include <QtGlobal>

#include <FLAC/ordinals.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// The channel-0 samples of consecutive decoded frames, already little-endian 16-bit.
struct SampleBlock
{
    static constexpr quint32 capacity = 65536;

    quint32 count = 0;
    quint16 samples[capacity] = {};
};

// Stores the low 16 bits of each sample, little-endian: the output format.
void storeLowSixteenBits(const FLAC__int32 *samples, quint32 count, quint16 *out);

// The state shared by the extracting thread, the decode thread and the
// write thread of one FLAC extraction: a byte ring from the extracting
// thread to the decoder, and a queue of sample blocks (with their free list)
// from the decoder to the writer. Each of these has one producer and one
// consumer. abort() may come from any thread and ends every wait.
//
// Waking a sleeping thread costs the signalling thread a system call, and
// the decoder, the slowest of the three, would otherwise pay one for nearly
// every frame. So work goes over in pieces of many frames: the decoder packs
// consecutive frames into one block, and an extracting thread that finds the
// ring full sleeps until spaceBatch bytes are free. A change is signalled
// only to a waiter whose wait it can end. Ring bytes are copied outside the
// lock, so that neither side holds up the other: the part of the ring each
// side copies is its own until it moves its counter.
class FlacSharedBuffer
{
public:
    static constexpr int blockCount = 32;
    static constexpr quint64 ringSize = 16u * 1024u * 1024u;
    static constexpr quint64 spaceBatch = 256u * 1024u;

    FlacSharedBuffer();
    ~FlacSharedBuffer();
    FlacSharedBuffer(const FlacSharedBuffer &) = delete;
    FlacSharedBuffer &operator=(const FlacSharedBuffer &) = delete;

    // Extracting thread. Returns the number of bytes taken, or -1 once
    // aborted. On a full ring it first waits for spaceBatch bytes of room.
    int pushBytes(const char *bytes, int count);
    void closeInput();

    // Decode thread. Returns the number of bytes taken (waiting while the
    // ring is empty and input is open), 0 at the end of input, -1 once aborted.
    int popBytes(char *buffer, int count);
    // Appends channel 0 of one frame to the block being filled; a block is
    // queued once the next frame does not fit, and the last one by
    // finishDecoding(). Waits for a free block when it needs one; false once
    // aborted.
    bool pushSamples(const FLAC__int32 *const channels[], quint32 samplesPerChannel);
    void finishDecoding();

    // Write thread. Null when decoding has finished and every block was
    // handed out, or once aborted.
    SampleBlock *nextBlock();
    void recycleBlock(SampleBlock *block);

    void abort();
    bool isAborted() const { return aborted.load(); }
    // The result, for the extracting thread once both threads have ended.
    // Each thread's last touch of this object is under the queue lock, so
    // taking it here orders all their work before the teardown also for
    // checkers that do not see QThread::wait as a join (ThreadSanitizer with
    // an uninstrumented Qt).
    bool runSucceeded();

private:
    struct BlockQueue
    {
        std::array<SampleBlock *, blockCount> entries{};
        quint32 writeCount = 0;
        quint32 readCount = 0;

        bool isEmpty() const { return writeCount == readCount; }
        void push(SampleBlock *block) { entries[writeCount++ % blockCount] = block; }
        SampleBlock *pop() { return entries[readCount++ % blockCount]; }
    };

    quint64 ringUsed() const { return ringWriteCount - ringReadCount; }

    // Every block lives here; the queues only lend them out, so a block the
    // writer holds when it gives up is still freed.
    std::array<std::unique_ptr<SampleBlock>, blockCount> blocks;

    BlockQueue freeQueue;
    BlockQueue filledQueue;

    std::unique_ptr<char[]> ring;
    quint64 ringWriteCount = 0;
    quint64 ringReadCount = 0;

    bool inputOpen = true;
    bool decodingFinished = false;
    std::atomic<bool> aborted{false};

    // The block the decoder is filling; only the decode thread touches it.
    SampleBlock *fillingBlock = nullptr;

    // What the one waiter of each condition waits for (false or 0: nobody
    // waits); guarded by the lock of the condition.
    bool dataWanted = false;
    quint64 spaceWanted = 0;
    bool filledWanted = false;
    bool freeWanted = false;

    std::mutex ringLock;
    std::mutex queueLock;
    std::condition_variable dataAvailable;
    std::condition_variable spaceAvailable;
    std::condition_variable filledAvailable;
    std::condition_variable freeAvailable;
};
