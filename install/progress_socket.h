#pragma once

#include "core/unique_fd.h"
#include "install/progress_event.h"
#include "install/progress_stream.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

// Serves the progress stream on a Unix-domain stream socket from its own
// thread. Publishing never waits for a client: each client has a bounded
// buffer, and one that stops reading is dropped.
class ProgressSocket
{
public:
    // A client whose buffer holds more than MaxClientBuffer bytes (beyond
    // what the kernel buffers) and that has taken nothing for StallMs is
    // dropped; one that falls MaxClientBurst behind is dropped at once.
    // A burst of log lines alone does not drop a client that reads.
    static constexpr int MaxClientBuffer = 256 * 1024;
    static constexpr int MaxClientBurst = 1024 * 1024;
    static constexpr int StallMs = 1000;
    static constexpr int MaxClients = 16;

    ProgressSocket();
    ~ProgressSocket();
    ProgressSocket(const ProgressSocket &) = delete;
    ProgressSocket &operator=(const ProgressSocket &) = delete;

    // Creates the socket (owner-only) at `path`, replacing a stale one left
    // by a killed run, and starts serving. A path that is not a socket, or
    // a socket another program serves, is left alone: false and the reason.
    [[nodiscard]] bool open(const QString &path, QString &error);

    // Milliseconds since this object was made; the stream's clock.
    qint64 elapsedMs() const { return clock.elapsed(); }

    // Both may be called from any thread and return at once.
    void publish(const ProgressEvent &event);
    void addBytes(qint64 count);
    void setTotal(qint64 count);

    // Gives clients up to graceMs to take what is pending, then closes
    // every connection and removes the socket file. Also done by the destructor.
    void close(int graceMs);

    // Clients connected now (for tests and diagnostics).
    int clientCount() const;

private:
    struct Client {
        UniqueFd fd{-1};
        QByteArray pending;
        bool readClosed = false;
        qint64 lastSentMs = 0;
    };

    void serve();
    void wake();
    void progressChanged();
    void acceptClients();
    void broadcast(const QByteArray &line);
    // Sends what the kernel takes; false when the client is gone.
    bool flush(Client &client);
    // Drops stalled clients; the milliseconds until the next could stall, or -1.
    qint64 dropStalled(qint64 now);
    void drop(size_t index);

    QElapsedTimer clock;
    QString socketPath;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    UniqueFd listenFd{-1};
    UniqueFd wakeFd{-1};
    std::thread thread;

    // Shared with the publishers.
    mutable std::mutex mutex;
    QList<ProgressEvent> queue;
    qint64 bytes = 0;
    qint64 total = 0;
    int wokenPercent = -1;
    qint64 wokenTotal = -1;
    bool stopping = false;
    qint64 stopDeadline = 0;
    int connected = 0;

    // Serving thread only.
    ProgressStream stream;
    std::vector<Client> clients;
};
