#pragma once

#include "package/block_table.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CompositeFile;
class WorkerThread;

// The package as its block table vouches for it: every byte handed out
// comes from a whole block read from the volumes and checked against the
// table first; the integrity chunk itself comes from the copy taken when the
// table was read. A few checked blocks are kept for re-reads, and blocks
// read in order may be read and checked ahead on a thread of their own, so
// that reading the medium overlaps whatever the caller does with the bytes.
// The first block that does not match fails this read and every later one.
class VerifiedBlocks
{
public:
    VerifiedBlocks(std::shared_ptr<const BlockTable> table, const CompositeFile &volumes);
    ~VerifiedBlocks();
    VerifiedBlocks(const VerifiedBlocks &) = delete;
    VerifiedBlocks &operator=(const VerifiedBlocks &) = delete;

    // Up to `length` bytes from package offset `offset`; 0 at the end, -1
    // once a block failed (failure() says which).
    qint64 read(qint64 offset, char *data, qint64 length);
    void setReadAhead(bool enabled);
    QString failure() const;
    const BlockTable &table() const { return *blocks; }

    // Reads block `block` whole into `buffer` (blockSize bytes) and checks
    // it; false with the reason when it cannot be read or does not match.
    [[nodiscard]] static bool load(const BlockTable &table, const CompositeFile &volumes, qint64 block, char *buffer,
                                   QString &why);

private:
    enum class State { Empty, Loading, Ready, Bad };
    struct Slot {
        qint64 block = -1;
        State state = State::Empty;
        quint64 used = 0;
        QString why;
        std::vector<char> data;
    };

    // With the lock held: the slot of `block`, loading it if need be (the
    // lock is dropped meanwhile). Null when it failed.
    Slot *acquire(std::unique_lock<std::mutex> &held, qint64 block, bool reader);
    Slot *find(qint64 block);
    // The slot to load into: the least recently used one, blocks read ahead
    // only for the reader. Null when none is free.
    Slot *victim(bool reader);
    void loadInto(std::unique_lock<std::mutex> &held, Slot &slot, qint64 block);
    void readAhead();

    std::shared_ptr<const BlockTable> blocks;
    const CompositeFile &volumes;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<Slot> cache;
    quint64 tick = 0;
    qint64 lastBlock = -2;
    qint64 aheadUpTo = -1; // the read-ahead thread loads blocks up to here
    bool stopping = false;
    QString failed;
    std::unique_ptr<WorkerThread> ahead;
};
