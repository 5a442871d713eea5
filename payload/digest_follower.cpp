#include "payload/digest_follower.h"

#include "core/unique_fd.h"
#include "payload/md5_digest.h"
#include "payload/worker_thread.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t ReadPiece = 1048576;
// How long the reader waits when it has caught up with the writer.
constexpr auto CatchUpPause = std::chrono::milliseconds(2);

} // namespace

DigestFollower::DigestFollower(const QByteArray &digest) : expected(digest) {}

DigestFollower::~DigestFollower()
{
    if (thread)
        abandon();
}

void DigestFollower::start(const QString &destination)
{
    if (started())
        return;
    path = QFile::encodeName(destination);
    thread = std::make_unique<WorkerThread>([this] { follow(); });
    if (!thread->isRunning())
        thread.reset(); // no thread to be had: finish() hashes the file itself
}

bool DigestFollower::finish()
{
    // end() joins and drops the thread, so whether there was one is asked first.
    const bool followed = thread != nullptr;
    end(Writer::Closed);
    if (!followed)
        follow();
    const std::lock_guard<std::mutex> guard(lock);
    return verdict;
}

void DigestFollower::abandon() { end(Writer::Failed); }

void DigestFollower::end(Writer how)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        writer = how;
    }
    wake.notify_one();
    if (thread) {
        thread->join();
        thread.reset();
    }
}

void DigestFollower::follow()
{
    const UniqueFd file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    Md5Digest md5;
    std::unique_ptr<char[]> piece(new char[ReadPiece]);
    bool ok = file.isValid();
    while (ok) {
        Writer seen;
        {
            const std::lock_guard<std::mutex> guard(lock);
            seen = writer;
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
            wake.wait_for(waiting, CatchUpPause, [this] { return writer != Writer::Writing; });
        }
    }
    const bool intact = ok && md5.finishAndCompare(expected);
    const std::lock_guard<std::mutex> guard(lock);
    verdict = intact;
}
