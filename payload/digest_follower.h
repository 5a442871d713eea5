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
    // The writer has closed the file: hashes what is left and gives the verdict.
    [[nodiscard]] bool finish();
    // The writer failed: stops without a verdict.
    void abandon();

private:
    enum class Writer { Writing, Closed, Failed };

    void follow();
    void end(Writer how);

    QByteArray expected;
    QByteArray path;
    std::unique_ptr<WorkerThread> thread;
    std::mutex lock;
    std::condition_variable wake;
    Writer writer = Writer::Writing;
    bool verdict = false;
};
