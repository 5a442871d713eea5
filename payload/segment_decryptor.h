#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CBlockCipher;
class WorkerThread;

// Decrypts a batch of cipher segments on a few threads at once. Segments
// are independent (each has its own vector), so their order matters only
// for the writing, which stays with the caller.
class SegmentDecryptor
{
public:
    // helpers: threads besides the caller's own (0: the caller does it all).
    SegmentDecryptor(const CBlockCipher &cipher, int helpers);
    ~SegmentDecryptor();
    SegmentDecryptor(const SegmentDecryptor &) = delete;
    SegmentDecryptor &operator=(const SegmentDecryptor &) = delete;

    // Decrypts, in place, segments of `stride` bytes laid end to end in
    // buffer, `length` bytes in all (the last segment may be shorter).
    // plainLengths receives one decryptCbc result per segment (0: invalid).
    void decrypt(char *buffer, qint64 length, qint64 stride, std::vector<int> &plainLengths);

private:
    void help();
    // Takes segments until none is left; returns when the batch is done.
    void work();

    const CBlockCipher &cipher;
    std::vector<std::unique_ptr<WorkerThread>> threads;
    std::mutex lock;
    std::condition_variable batchReady;
    std::condition_variable batchDone;
    // The batch, written by decrypt() under the lock.
    char *buffer = nullptr;
    qint64 length = 0;
    qint64 stride = 0;
    int *results = nullptr;
    int segmentCount = 0;
    int nextSegment = 0;
    int finishedSegments = 0;
    unsigned batch = 0;
    bool stopping = false;
};
