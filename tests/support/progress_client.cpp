/*
 * Connects to a Unix stream socket and cuts the bytes it receives into complete lines. A
 * connection has to exist before anything is read; each readSome call then does one poll and at
 * most one read, and the loop over several clients calls it for the descriptors that report
 * something. A client is finished once its connection has ended or its last complete line carries
 * the done event.
 */
#include "support/progress_client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ProgressClient::~ProgressClient()
{
    if (fd >= 0)
        ::close(fd);
}

bool ProgressClient::connectTo(const QString &path, int timeoutMs)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The name must leave room for a terminating zero: with Linux's 108-byte sun_path, 107 bytes
    // is the longest path accepted.
    if (size_t(native.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
            fd = s;
            return true;
        }
        // Each try starts with a new socket, because the state of one whose connect failed is
        // unspecified.
        if (s >= 0)
            ::close(s);
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
}

bool ProgressClient::readSome(int waitMs)
{
    if (fd < 0 || eof)
        return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll does not end the stream, so the caller may try again.
    if (::poll(&p, 1, waitMs) <= 0)
        return true;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
        if (n < 0 && errno == EINTR)
            return true;
        eof = true;
        return false;
    }
    partial.append(buffer, n);
    qsizetype start = 0;
    // With "ab" kept from before and "c\nd" just read, "abc" becomes a line and "d" stays in
    // partial.
    for (qsizetype end; (end = partial.indexOf('\n', start)) >= 0; start = end + 1)
        lines << partial.mid(start, end - start);
    partial.remove(0, start);
    return true;
}

bool ProgressClient::sawDone() const
{
    return !lines.isEmpty() && lines.last().contains("\"event\":\"done\"");
}

void ProgressClient::readToEnd(int timeoutMs)
{
    readAllToEnd({this}, timeoutMs);
}

void ProgressClient::readAllToEnd(const QList<ProgressClient *> &clients, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        std::vector<pollfd> fds;
        QList<ProgressClient *> open;
        for (ProgressClient *c : clients) {
            if (c->fd >= 0 && !c->eof && !c->sawDone()) {
                fds.push_back({c->fd, POLLIN, 0});
                open << c;
            }
        }
        if (open.isEmpty() || deadline.hasExpired())
            return;
        // The 100 ms slices let the deadline be checked even while every client is silent.
        if (::poll(fds.data(), nfds_t(fds.size()), 100) <= 0)
            continue;
        for (qsizetype i = 0; i < open.size(); ++i) {
            // Hang-ups and errors count as well: the read they lead to sets eof, which drops the
            // client from the next round.
            if (fds[size_t(i)].revents)
                (void)open.at(i)->readSome(0);
        }
    }
}
