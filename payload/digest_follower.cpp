#include "payload/digest_follower.h"

#include "core/unique_fd.h"
#include "package/openssl_handles.h"
#include "payload/md5_digest.h"
#include "payload/worker_thread.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t ReadPiece = 1048576;
// How long the reader waits when it has caught up with a writer that does
// not say when it has written more (the FLAC write thread), or that writes
// in small pieces: woken for each, it would cost both a switch per piece.
constexpr auto CatchUpPause = std::chrono::milliseconds(2);

} // namespace

// The process's following thread: takes one follower at a time, in the
// order the writer starts them.
class FollowingThread
{
public:
    static FollowingThread &shared()
    {
        static FollowingThread thread;
        return thread;
    }

    ~FollowingThread()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    FollowingThread(const FollowingThread &) = delete;
    FollowingThread &operator=(const FollowingThread &) = delete;

    // False where the thread is busy with another file or could not be started.
    bool take(DigestFollower *follower)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (!running || job || stopping)
                return false;
            job = follower;
        }
        wake.notify_one();
        return true;
    }

private:
    FollowingThread() : thread([this] { loop(); })
    {
        const std::lock_guard<std::mutex> guard(lock);
        running = thread.isRunning();
    }

    void loop()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return job != nullptr || stopping; });
            if (!job)
                return;
            DigestFollower *follower = job;
            guard.unlock();
            follower->follow();
            // This thread outlives the install and may be joined only after
            // libcrypto's own clean-up at exit: its state goes with each file.
            Ossl::releaseThreadState();
            guard.lock();
            // Free for the next file before this one's writer hears of the end:
            // the writer starts the next file at once.
            job = nullptr;
            guard.unlock();
            follower->followed(); // the follower may be gone after this
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    DigestFollower *job = nullptr;
    bool running = false;
    bool stopping = false;
    WorkerThread thread; // last: its loop uses the members above
};

DigestFollower::DigestFollower(const QByteArray &digest) : expected(digest) {}

DigestFollower::~DigestFollower()
{
    if (following != Following::Not)
        abandon();
}

void DigestFollower::start(const QString &destination)
{
    if (started())
        return;
    path = QFile::encodeName(destination);
    if (FollowingThread::shared().take(this)) {
        following = Following::OnSharedThread;
        return;
    }
    ownThread = std::make_unique<WorkerThread>([this] { follow(); });
    if (ownThread->isRunning())
        following = Following::OnOwnThread;
    else
        ownThread.reset(); // no thread to be had: finish() hashes the file itself
}

void DigestFollower::advanced(qint64 bytes)
{
    bool wanted = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        written += bytes;
        wanted = waitingAt >= 0 && written - waitingAt >= qint64(ReadPiece);
    }
    if (wanted)
        wake.notify_all();
}

bool DigestFollower::finish()
{
    // end() waits for the following to end, so whether there was one is asked first.
    const bool wasFollowed = following != Following::Not;
    end(Writer::Closed);
    if (!wasFollowed)
        follow();
    const std::lock_guard<std::mutex> guard(lock);
    return verdict;
}

void DigestFollower::abandon() { end(Writer::Failed); }

void DigestFollower::followed()
{
    // Told under the lock: once it is released the writer may destroy this follower.
    const std::lock_guard<std::mutex> guard(lock);
    done = true;
    wake.notify_all();
}

void DigestFollower::end(Writer how)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        writer = how;
    }
    wake.notify_all();
    if (following == Following::OnSharedThread) {
        std::unique_lock<std::mutex> waiting(lock);
        wake.wait(waiting, [this] { return done; });
    } else if (ownThread) {
        ownThread->join();
        ownThread.reset();
    }
    following = Following::Not;
}

void DigestFollower::follow()
{
    const UniqueFd file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    Md5Digest md5;
    std::unique_ptr<char[]> piece(new char[ReadPiece]);
    bool ok = file.isValid();
    while (ok) {
        Writer seen;
        qint64 seenWritten;
        {
            const std::lock_guard<std::mutex> guard(lock);
            seen = writer;
            seenWritten = written;
        }
        if (seen == Writer::Failed)
            return;
        const ssize_t got = ::read(file.get(), piece.get(), ReadPiece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
        } else if (got > 0) {
            ok = md5.update(piece.get(), size_t(got));
        } else if (seen == Writer::Closed) {
            break; // the end of the file after its writer closed it: all of it is hashed
        } else {
            std::unique_lock<std::mutex> waiting(lock);
            waitingAt = seenWritten;
            wake.wait_for(waiting, CatchUpPause, [this, seenWritten] {
                return writer != Writer::Writing || written - seenWritten >= qint64(ReadPiece);
            });
            waitingAt = -1;
        }
    }
    const bool intact = ok && md5.finishAndCompare(expected);
    const std::lock_guard<std::mutex> guard(lock);
    verdict = intact;
}
