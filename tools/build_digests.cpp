/*
 * Reads written package bytes back from the volumes and computes two kinds of digest while the
 * copying goes on. digestLater() queues an MD5 whose result is patched into a field, and written()
 * moves the end of the stream. The follower hashes up to the lower of that end and the first
 * unpatched field, so no block is hashed with a field still open. Without threads, the same
 * digest() and hashUpTo() run inside those two calls. A field has to be queued before the
 * written() that passes it, and finish() comes last.
 */
#include "tools/build_digests.h"

#include "package/openssl_handles.h"
#include "payload/md5_digest.h"
#include "payload/worker_thread.h"
#include "tools/volume_files.h"

#include <cerrno>
#include <cstring>

namespace {

// Read back in pieces that stay in the cache while they are hashed.
constexpr qint64 ReadPiece = 256 * 1024;
// Beyond this the threads mostly wait for the copy.
constexpr int MaxLanes = 3;
// A remainder below this step is not lost: finish() wakes the follower for it.
constexpr qint64 WakeStep = 1 << 20;

QString readError()
{
    return errno == 0 ? QStringLiteral("ends early") : QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

int BuildDigests::lanesFor(int cores)
{
    // One core is left to the copying: 1 core gives 0 lanes, 3 cores give 2, and 16 are held at 3.
    return qBound(0, cores - 1, MaxLanes);
}

BuildDigests::BuildDigests(const QString &basePath, qint64 volumeSize, int lanes, quint32 blockSize)
    : basePath(basePath), volumeSize(volumeSize), hashPackage(blockSize > 0), blocks(qMax<quint32>(blockSize, 1), false)
{
    bool started = true;
    for (int i = 0; i < lanes && started; ++i) {
        threads.push_back(std::make_unique<WorkerThread>([this] { digestJobs(); }));
        started = threads.back()->isRunning();
    }
    if (started && lanes > 0 && hashPackage) {
        threads.push_back(std::make_unique<WorkerThread>([this] { followStream(); }));
        started = threads.back()->isRunning();
    }
    // One thread that does not start ends the others too. stopped is cleared after the join,
    // because readBack() and finish() would otherwise refuse the inline work.
    if (!started) { // then all of it here
        stopAll();
        threads.clear();
        stopped = false;
    }
    if (threads.empty()) {
        inlineFiles = std::make_unique<VolumeFiles>(basePath, volumeSize);
        inlineBuffer.resize(size_t(ReadPiece));
    }
}

BuildDigests::~BuildDigests()
{
    stopAll();
    // threads is declared before the mutex and the condition variables, so it would be destroyed
    // after them; joining here keeps the workers from using destroyed members.
    threads.clear(); // joins
}

void BuildDigests::stopAll()
{
    const std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    work.notify_all();
    streamMoved.notify_all();
}

void BuildDigests::fail(const QString &reason)
{
    // The first reason stays. The "stopped" that other threads then return from readBack() does
    // not replace it.
    if (error.isEmpty())
        error = reason;
    stopped = true;
    work.notify_all();
    streamMoved.notify_all();
}

void BuildDigests::leaveOut(qint64 start, qint64 end)
{
    const std::lock_guard<std::mutex> guard(lock);
    leftOutStart = start;
    leftOutEnd = end;
}

void BuildDigests::digestLater(qint64 digestAt, qint64 offset, qint64 length)
{
    const Job job{digestAt, offset, length};
    if (inlineFiles) {
        QString reason;
        if (error.isEmpty() && !digest(*inlineFiles, job, inlineBuffer, reason))
            fail(reason);
        return;
    }
    const std::lock_guard<std::mutex> guard(lock);
    jobs.push_back(job);
    pendingFields.insert(digestAt);
    work.notify_one();
}

bool BuildDigests::written(qint64 end)
{
    if (inlineFiles) {
        writtenEnd = end;
        QString reason;
        if (hashPackage && error.isEmpty() && !hashUpTo(*inlineFiles, end, inlineBuffer, reason))
            fail(reason);
        return error.isEmpty();
    }
    const std::lock_guard<std::mutex> guard(lock);
    writtenEnd = end;
    // Small steps wait for more: one wake-up per small chunk costs more than the hashing.
    if (writtenEnd - announcedEnd >= WakeStep) {
        announcedEnd = writtenEnd;
        streamMoved.notify_one();
    }
    return !stopped;
}

bool BuildDigests::finish(QByteArray &table)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        closing = true;
        work.notify_all();
        streamMoved.notify_all();
    }
    threads.clear(); // joins once every job is done and the stream hashed
    if (!error.isEmpty())
        return false;
    if (stopped || (hashPackage && hashed != writtenEnd)) {
        error = basePath + QStringLiteral(": internal error: the package was not hashed to its end");
        return false;
    }
    QByteArray unused;
    if (hashPackage && !blocks.finish(unused)) {
        error = QStringLiteral("libcrypto cannot compute the package's SHA-256");
        return false;
    }
    table = blocks.blockTable();
    return true;
}

qint64 BuildDigests::frontier() const
{
    // With writtenEnd at 5000 and fields pending at 1200 and 3000, hashing may go to 1200; once
    // that field is patched, to 3000, and then to 5000.
    return pendingFields.empty() ? writtenEnd : qMin(writtenEnd, *pendingFields.begin());
}

void BuildDigests::digestJobs()
{
    VolumeFiles files(basePath, volumeSize);
    std::vector<char> buffer(static_cast<size_t>(ReadPiece));
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        work.wait(guard, [this] { return stopped || !jobs.empty() || closing; });
        // closing alone does not end the loop: jobs still queued are taken first, and the thread
        // leaves when the queue is empty.
        if (stopped || jobs.empty())
            break;
        const Job job = jobs.front();
        jobs.pop_front();
        guard.unlock();
        QString reason;
        const bool ok = digest(files, job, buffer, reason);
        guard.lock();
        if (!ok) {
            fail(reason);
            break;
        }
        // Erasing through the iterator removes one entry; erasing by value would drop every job
        // with the same field position. It follows the patch, so the follower cannot pass a field
        // too early.
        pendingFields.erase(pendingFields.find(job.digestAt));
        streamMoved.notify_one();
    }
    guard.unlock();
    Ossl::releaseThreadState();
}

void BuildDigests::followStream()
{
    VolumeFiles files(basePath, volumeSize);
    std::vector<char> buffer(static_cast<size_t>(ReadPiece));
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        streamMoved.wait(guard,
                         [this] { return stopped || frontier() > hashed || (closing && pendingFields.empty()); });
        const qint64 end = frontier();
        if (stopped || end <= hashed)
            break; // closing, with every field patched and everything hashed
        guard.unlock();
        QString reason;
        const bool ok = hashUpTo(files, end, buffer, reason);
        guard.lock();
        if (!ok) {
            fail(reason);
            break;
        }
    }
    guard.unlock();
    Ossl::releaseThreadState();
}

bool BuildDigests::readBack(VolumeFiles &files, qint64 offset, qint64 size, std::vector<char> &buffer,
                            QString &reason) const
{
    // Tested before each piece, so a stop takes effect after at most one more read of 256 KiB per
    // thread.
    if (stopped) {
        reason = QStringLiteral("stopped"); // someone else's failure is the one reported
        return false;
    }
    if (files.readAt(offset, buffer.data(), size))
        return true;
    reason = basePath + QStringLiteral(": cannot be read back: ") + readError();
    return false;
}

bool BuildDigests::digest(VolumeFiles &files, const Job &job, std::vector<char> &buffer, QString &reason)
{
    Md5Digest md5;
    for (qint64 at = job.offset, left = job.length; left > 0;) {
        const qint64 n = qMin(left, ReadPiece);
        if (!readBack(files, at, n, buffer, reason))
            return false;
        if (!md5.update(buffer.data(), size_t(n)))
            break;
        at += n;
        left -= n;
    }
    const QByteArray value = md5.result();
    if (value.isEmpty()) {
        reason = QStringLiteral("libcrypto cannot compute an MD5");
        return false;
    }
    if (!files.writeAt(job.digestAt, value.constData(), value.size())) {
        reason = basePath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

bool BuildDigests::hashUpTo(VolumeFiles &files, qint64 end, std::vector<char> &buffer, QString &reason)
{
    while (hashed < end) {
        if (hashed >= leftOutStart && hashed < leftOutEnd) {
            hashed = qMin(leftOutEnd, end);
            continue;
        }
        // With 1000 to 1500 left out and end at 2000, this hashes 0 to 1000, jumps to 1500 and
        // hashes the rest. The initial bounds of -1 match no position, so everything is hashed.
        const qint64 stop = hashed < leftOutStart ? qMin(end, leftOutStart) : end;
        const qint64 n = qMin(stop - hashed, ReadPiece);
        if (!readBack(files, hashed, n, buffer, reason))
            return false;
        if (!blocks.add(buffer.data(), n)) {
            reason = QStringLiteral("libcrypto cannot compute the package's SHA-256");
            return false;
        }
        hashed += n;
    }
    return true;
}
