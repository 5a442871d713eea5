#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>

class WorkerThread;

// Checks a file's MD5 while the file is being written: a second thread reads
// the file behind its writer, so that the check ends shortly after the last
// write instead of starting then. The bytes hashed are still the bytes read
// back from the file. The writer must only append, each byte once.
//
// The following is done by one thread that lives as long as the process and
// takes one file after the other, so a run of large files does not start and
// end a thread for each; a follower that finds it busy starts its own.
class DigestFollower
{
public:
    explicit DigestFollower(const QByteArray &digest);
    ~DigestFollower();
    DigestFollower(const DigestFollower &) = delete;
    DigestFollower &operator=(const DigestFollower &) = delete;

    // Starts following path, which the writer has just created or truncated.
    void start(const QString &path);
    bool started() const { return !path.isEmpty(); }
    // The writer has written bytes more: a follower waiting at the end reads
    // on once there is a whole read piece for it (or the writer is done).
    void advanced(qint64 bytes);
    // The writer has closed the file: hashes what is left and gives the verdict.
    [[nodiscard]] bool finish();
    // The writer failed: stops without a verdict.
    void abandon();

private:
    enum class Writer { Writing, Closed, Failed };
    enum class Following { Not, OnSharedThread, OnOwnThread };
    friend class FollowingThread;

    void follow();
    void followed();
    void end(Writer how);

    QByteArray expected;
    QByteArray path;
    Following following = Following::Not;
    std::unique_ptr<WorkerThread> ownThread;
    std::mutex lock;
    std::condition_variable wake; // the writer's news for the follower, the end of following for the writer
    Writer writer = Writer::Writing;
    qint64 written = 0; // as the writer reports it
    qint64 waitingAt = -1; // what was written when the follower began to wait; -1: it reads
    bool done = false; // the shared thread is through with this file
    bool verdict = false;
};
