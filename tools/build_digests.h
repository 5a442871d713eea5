#pragma once

#include "tools/covered_digests.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class VolumeFiles;
class WorkerThread;

// The digests a build can only fill in once their bytes are written: the MD5
// of each plain payload, patched into its chunk's digest field, and the
// SHA-256 of each block of the package outside one left-out range (where the
// integrity chunk goes). Both are read back from the written volumes, on a
// few threads of their own when there are cores for them, so the copying
// goes on meanwhile. The block hashing follows the stream in order and waits
// before a digest field that is not patched yet.
class BuildDigests
{
public:
    // `lanes` threads compute MD5s, and one more hashes the blocks (of
    // `blockSize` bytes; 0: none); 0 lanes: everything is done at once on
    // the caller's thread.
    BuildDigests(const QString &basePath, qint64 volumeSize, int lanes, quint32 blockSize);
    // Abandons what is left.
    ~BuildDigests();
    BuildDigests(const BuildDigests &) = delete;
    BuildDigests &operator=(const BuildDigests &) = delete;

    // MD5 threads worth starting with `cores` CPUs to run on.
    static int lanesFor(int cores);

    // The range the SHA-256 leaves out; set before the first written().
    void leaveOut(qint64 start, qint64 end);
    // [offset, offset + length) holds a payload whose MD5 goes to the 16
    // bytes at digestAt, which lie before it. A failure shows at written().
    void digestLater(qint64 digestAt, qint64 offset, qint64 length);
    // Every byte before `end` is written and, but for the digest fields
    // still to come, final. False once anything failed.
    [[nodiscard]] bool written(qint64 end);
    // Waits for every digest; `table` holds the SHA-256 of each block of
    // what the last written() named, outside the left-out range.
    [[nodiscard]] bool finish(QByteArray &table);
    QString errorString() const { return error; }

private:
    struct Job {
        qint64 digestAt;
        qint64 offset;
        qint64 length;
    };

    void digestJobs();
    void followStream();
    bool readBack(VolumeFiles &files, qint64 offset, qint64 size, std::vector<char> &buffer, QString &reason) const;
    bool digest(VolumeFiles &files, const Job &job, std::vector<char> &buffer, QString &reason);
    bool hashUpTo(VolumeFiles &files, qint64 end, std::vector<char> &buffer, QString &reason);
    // How far the block hashing may go; with the lock held.
    qint64 frontier() const;
    // With the lock held, or without threads.
    void fail(const QString &reason);
    // Takes the lock.
    void stopAll();

    const QString basePath;
    const qint64 volumeSize;
    const bool hashPackage;
    std::unique_ptr<VolumeFiles> inlineFiles; // without threads
    std::vector<char> inlineBuffer;
    std::vector<std::unique_ptr<WorkerThread>> threads;

    mutable std::mutex lock;
    std::condition_variable work;        // for the MD5 threads
    std::condition_variable streamMoved; // for the block hashing thread
    std::deque<Job> jobs;
    std::multiset<qint64> pendingFields;
    qint64 writtenEnd = 0;
    qint64 announcedEnd = 0; // to the block hashing thread
    qint64 leftOutStart = -1;
    qint64 leftOutEnd = -1;
    bool closing = false;
    std::atomic<bool> stopped{false};
    QString error;

    // Only the one hashing the stream (the follower, or the caller) touches these.
    CoveredDigests blocks;
    qint64 hashed = 0;
};
