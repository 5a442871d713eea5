/*
 * Serves package reads out of a small cache of blocks that have been hashed against the block
 * table. read turns an offset into a block and takes it from acquire, which finds or loads it; an
 * optional worker runs readAhead over the window that read moves forward. Both threads share the
 * cache, lastBlock and aheadUpTo under one mutex and wake each other through changed. loadInto
 * drops that mutex while a block is read and hashed, so a Slot pointer holds good only while the
 * lock is held.
 */
#include "package/verified_blocks.h"

#include "package/composite_file.h"
#include "package/sha256.h"
#include "core/worker_thread.h"

#include <cstring>

namespace {

// Blocks kept: the one being read, the ones read ahead, and a few for the
// walks that read a chunk's leading fields again.
constexpr int SlotCount = 16;
// Below SlotCount, so the run ahead leaves room for the block in use and for re-reads.
constexpr int AheadBlocks = 8;

} // namespace

VerifiedBlocks::VerifiedBlocks(std::shared_ptr<const BlockTable> table, const CompositeFile &volumes)
    : blocks(std::move(table)), volumes(volumes), cache(SlotCount)
{
}

VerifiedBlocks::~VerifiedBlocks() { setReadAhead(false); }

bool VerifiedBlocks::load(const BlockTable &table, const CompositeFile &volumes, qint64 block, char *buffer,
                          QString &why)
{
    const qint64 length = table.blockLength(block);
    const qint64 start = block * qint64(table.blockSize);
    // A block may run across the integrity chunk: the part before it, then the part after.
    qint64 done = 0;
    while (done < length) {
        const qint64 covered = start + done;
        // With the chunk at offset 1000 and blocks of 4096 bytes, block 0 is read as 1000 bytes
        // before the chunk and 3096 after it.
        const qint64 piece = covered < table.chunkOffset ? qMin(length - done, table.chunkOffset - covered)
                                                         : length - done;
        if (volumes.readAt(table.packageOffset(covered), buffer + done, piece) != piece) {
            why = QStringLiteral("package block %1 (offset %2) cannot be read whole")
                      .arg(block)
                      .arg(table.packageOffset(start));
            return false;
        }
        done += piece;
    }
    Sha256 sha;
    QByteArray digest;
    if (!sha.add(buffer, length) || !sha.finish(digest)
        || std::memcmp(digest.constData(), table.hashOf(block), BlockTable::HashSize) != 0) {
        why = QStringLiteral("SHA-256 mismatch: the package is damaged or changed at block %1 (offset %2)")
                  .arg(block)
                  .arg(table.packageOffset(start));
        return false;
    }
    return true;
}

VerifiedBlocks::Slot *VerifiedBlocks::victim(bool reader)
{
    Slot *oldest = nullptr;
    Slot *oldestAhead = nullptr;
    for (Slot &slot : cache) {
        // Another thread is filling this slot without the lock.
        if (slot.state == State::Loading)
            continue;
        // Blocks being read ahead of the reader stay, unless the reader needs
        // the room: it must never wait for a slot that only it could free.
        Slot *&pick = slot.state == State::Ready && slot.block > lastBlock && slot.block <= aheadUpTo ? oldestAhead
                                                                                                       : oldest;
        if (!pick || slot.used < pick->used)
            pick = &slot;
    }
    return oldest || !reader ? oldest : oldestAhead;
}

VerifiedBlocks::Slot *VerifiedBlocks::find(qint64 block)
{
    for (Slot &slot : cache) {
        if (slot.block == block && slot.state != State::Empty)
            return &slot;
    }
    return nullptr;
}

void VerifiedBlocks::loadInto(std::unique_lock<std::mutex> &held, Slot &slot, qint64 block)
{
    // Claimed before the lock is dropped: the other thread then finds the block as Loading and
    // neither loads it again nor takes the slot.
    slot.block = block;
    slot.state = State::Loading;
    slot.used = ++tick;
    slot.data.resize(blocks->blockSize);
    QString why;
    held.unlock();
    const bool ok = load(*blocks, volumes, block, slot.data.data(), why);
    held.lock();
    slot.state = ok ? State::Ready : State::Bad;
    slot.why = why;
    changed.notify_all();
}

// A wait or the load of another block drops the lock, so the search then starts over. A block that
// fails its check still comes back as a slot, in state Bad with the reason in why.
VerifiedBlocks::Slot *VerifiedBlocks::acquire(std::unique_lock<std::mutex> &held, qint64 block, bool reader)
{
    for (;;) {
        Slot *found = find(block);
        if (found && found->state == State::Loading) {
            // While the read-ahead thread checks this block, the reader checks a later one.
            Slot *spare = nullptr;
            qint64 later = block + 1;
            for (; reader && later <= aheadUpTo && !spare; ++later) {
                if (!find(later))
                    spare = victim(false);
            }
            // The loop steps later once more after finding a slot: a spare found for block 6
            // leaves it at 7.
            if (spare)
                loadInto(held, *spare, later - 1);
            else
                changed.wait(held);
            continue;
        }
        if (found) {
            found->used = ++tick;
            return found;
        }
        Slot *slot = victim(reader);
        if (!slot) {
            changed.wait(held);
            continue;
        }
        loadInto(held, *slot, block);
        return slot;
    }
}

qint64 VerifiedBlocks::read(qint64 offset, char *data, qint64 length)
{
    std::unique_lock<std::mutex> held(lock);
    if (!failed.isEmpty() || offset < 0 || length < 0)
        return -1;
    const BlockTable &table = *blocks;
    qint64 total = 0;
    while (total < length && offset < table.packageLength()) {
        qint64 take;
        if (table.inChunk(offset)) {
            take = qMin(length - total, table.chunkEnd() - offset);
            std::memcpy(data + total, table.chunkBytes.constData() + (offset - table.chunkOffset), size_t(take));
        } else {
            const qint64 covered = table.coveredOffset(offset);
            const qint64 block = covered / table.blockSize;
            const qint64 within = covered - block * table.blockSize;
            take = qMin(length - total, table.blockLength(block) - within);
            // A copy stops where the chunk begins. With the chunk at 1000, reading 300 bytes from
            // 900 takes 100 here and goes on from chunkBytes on the next turn.
            if (covered < table.chunkOffset)
                take = qMin(take, table.chunkOffset - covered);
            if (block != lastBlock) {
                // In order: have the next few blocks read meanwhile. Going back
                // (a walk reading a chunk's fields again) ends the run ahead.
                if (block == lastBlock + 1 && ahead && aheadUpTo < block + AheadBlocks) {
                    // lastBlock starts at -2, so block 0 alone starts no run; block 1 after it
                    // sets the window to block 9, or to the last block if that comes sooner.
                    aheadUpTo = qMin(block + AheadBlocks, table.blockCount() - 1);
                    changed.notify_all();
                } else if (block < lastBlock) {
                    // The worker looks from lastBlock + 1 to aheadUpTo, which is now an empty
                    // range.
                    aheadUpTo = qMin(aheadUpTo, block);
                }
                lastBlock = block;
            }
            Slot *slot = acquire(held, block, true);
            if (slot->state == State::Bad) {
                // Not cleared again, so each later read fails at once.
                failed = slot->why;
                return -1;
            }
            // Copied under the lock, so the slot cannot be reused meanwhile.
            std::memcpy(data + total, slot->data.data() + within, size_t(take));
        }
        total += take;
        offset += take;
    }
    return total;
}

void VerifiedBlocks::readAhead()
{
    std::unique_lock<std::mutex> held(lock);
    while (!stopping) {
        qint64 next = -1;
        for (qint64 b = lastBlock + 1; b <= aheadUpTo && next < 0; ++b) {
            bool present = false;
            // A Bad block counts as present, or the worker would load it again and again.
            for (const Slot &slot : cache)
                present = present || (slot.block == b && slot.state != State::Empty);
            if (!present)
                next = b;
        }
        if (next < 0) {
            changed.wait(held);
            continue;
        }
        (void)acquire(held, next, false); // a bad block is reported when the reader comes to it
    }
}

void VerifiedBlocks::setReadAhead(bool enabled)
{
    if (enabled && !ahead) {
        std::lock_guard<std::mutex> held(lock);
        stopping = false;
        ahead = std::make_unique<WorkerThread>([this] { readAhead(); });
        return;
    }
    if (!enabled && ahead) {
        {
            std::lock_guard<std::mutex> held(lock);
            stopping = true;
            changed.notify_all();
        }
        // Outside the lock, which the worker needs in order to see stopping and return.
        ahead.reset();
    }
}

// A bad block found ahead does not show here until read reaches it.
QString VerifiedBlocks::failure() const
{
    std::lock_guard<std::mutex> held(lock);
    return failed;
}
