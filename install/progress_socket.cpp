#include "install/progress_socket.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString systemError(const char *what, int error)
{
    return QString::fromLatin1(what) + QLatin1String(": ") + QString::fromLocal8Bit(std::strerror(error));
}

bool fillAddress(const QByteArray &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed array still ends it with a NUL
    // byte.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

// True when something accepts connections on the socket at `address`.
bool isServed(const sockaddr_un &address)
{
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return false;
    return ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

} // namespace

ProgressSocket::ProgressSocket()
{
    clock.start();
}

ProgressSocket::~ProgressSocket()
{
    close(0);
}

bool ProgressSocket::open(const QString &path, QString &error)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address;
    if (!fillAddress(native, address)) {
        error = QStringLiteral("the path is empty or longer than %1 bytes").arg(sizeof(address.sun_path) - 1);
        return false;
    }

    struct stat info {};
    if (::lstat(native.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = S_ISDIR(info.st_mode) ? QStringLiteral("it is a directory") : QStringLiteral("it is not a socket");
            return false;
        }
        if (isServed(address)) {
            error = QStringLiteral("another program serves it");
            return false;
        }
        // Left behind by a run that was killed.
        if (::unlink(native.constData()) != 0 && errno != ENOENT) {
            error = systemError("cannot remove the stale socket", errno);
            return false;
        }
    } else if (errno != ENOENT) {
        error = systemError("cannot look at it", errno);
        return false;
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isValid()) {
        error = systemError("socket", errno);
        return false;
    }
    // The mode is given to the socket itself, which bind() hands on to the file
    // it creates: no name is changed afterwards, so a link planted at the path
    // between two calls cannot pass the change to another file. (umask, the
    // other way, is process-wide and other threads create files.)
    if (::fchmod(fd.get(), 0600) != 0) {
        error = systemError("fchmod", errno);
        return false;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        error = systemError("bind", errno);
        return false;
    }
    if (::lstat(native.constData(), &info) != 0 || ::listen(fd.get(), 16) != 0) {
        error = systemError("listen", errno);
        ::unlink(native.constData());
        return false;
    }
    UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event.isValid()) {
        error = systemError("eventfd", errno);
        ::unlink(native.constData());
        return false;
    }
    socketPath = path;
    socketDev = info.st_dev;
    socketIno = info.st_ino;
    listenFd = std::move(fd);
    wakeFd = std::move(event);
    thread = std::thread([this] { serve(); });
    return true;
}

void ProgressSocket::wake()
{
    const uint64_t one = 1;
    // A full counter still wakes the thread; nothing to do about a failure.
    (void)!::write(wakeFd.get(), &one, sizeof(one));
}

void ProgressSocket::publish(const ProgressEvent &event)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!wakeFd.isValid() || stopping)
        return;
    const bool wasEmpty = queue.isEmpty();
    queue.append(event);
    if (wasEmpty)
        wake();
}

void ProgressSocket::addBytes(qint64 count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The count grows even while nothing is served; progressChanged() only decides about the
    // wake-up.
    bytes += count;
    progressChanged();
}

void ProgressSocket::setTotal(qint64 count)
{
    std::lock_guard<std::mutex> lock(mutex);
    total = count;
    progressChanged();
}

void ProgressSocket::progressChanged()
{
    if (!wakeFd.isValid() || stopping)
        return;
    // Most byte reports leave the percentage as it was; only a change is worth a wake-up.
    const int percent = progressPercent(bytes, total);
    if (percent != wokenPercent || total != wokenTotal) {
        wokenPercent = percent;
        wokenTotal = total;
        wake();
    }
}

void ProgressSocket::close(int graceMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable())
            return;
        if (!stopping) {
            stopping = true;
            stopDeadline = clock.elapsed() + graceMs;
        }
        wake();
    }
    thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        listenFd.reset();
        wakeFd.reset();
    }
    // Only our own socket: another run may have replaced it meanwhile.
    const QByteArray native = QFile::encodeName(socketPath);
    struct stat info {};
    if (::lstat(native.constData(), &info) == 0 && info.st_dev == socketDev && info.st_ino == socketIno)
        ::unlink(native.constData());
}

int ProgressSocket::clientCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return connected;
}

bool ProgressSocket::flush(Client &client)
{
    qsizetype sent = 0;
    while (sent < client.pending.size()) {
        const ssize_t n = ::send(client.fd.get(), client.pending.constData() + sent, size_t(client.pending.size() - sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (sent > 0) {
        client.pending.remove(0, sent);
        client.lastSentMs = clock.elapsed();
    }
    return true;
}

void ProgressSocket::drop(size_t index)
{
    clients.erase(clients.begin() + std::ptrdiff_t(index));
    std::lock_guard<std::mutex> lock(mutex);
    connected = int(clients.size());
}

void ProgressSocket::broadcast(const QByteArray &line)
{
    // The stream returns an empty line when nothing is due or after done.
    if (line.isEmpty())
        return;
    for (size_t i = clients.size(); i-- > 0;) {
        Client &client = clients[i];
        // Checked before appending: 1,048,000 bytes pending plus a line of 700 exceed 1,048,576,
        // so the client goes.
        if (client.pending.size() + line.size() > MaxClientBurst) {
            drop(i); // it must not hold the others back
            continue;
        }
        client.pending += line;
        if (!flush(client))
            drop(i);
    }
}

qint64 ProgressSocket::dropStalled(qint64 now)
{
    qint64 next = -1;
    for (size_t i = clients.size(); i-- > 0;) {
        const Client &client = clients[i];
        if (client.pending.size() <= MaxClientBuffer)
            continue;
        // Last sent at 5000 and now 5400 leaves 600 ms; at 6000 the client is dropped.
        const qint64 left = client.lastSentMs + StallMs - now;
        if (left <= 0)
            drop(i); // stopped reading
        else if (next < 0 || left < next)
            next = left;
    }
    return next;
}

void ProgressSocket::acceptClients()
{
    for (;;) {
        UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.isValid()) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN, or a connection that went away before it was taken
        }
        if (clients.size() >= size_t(MaxClients))
            continue;
        clients.push_back({std::move(fd), stream.snapshot(), false, clock.elapsed()});
        if (!flush(clients.back()))
            drop(clients.size() - 1);
        std::lock_guard<std::mutex> lock(mutex);
        connected = int(clients.size());
    }
}

void ProgressSocket::serve()
{
    std::vector<pollfd> fds;
    for (;;) {
        QList<ProgressEvent> events;
        qint64 latestBytes = 0;
        qint64 latestTotal = 0;
        bool stop = false;
        qint64 deadline = 0;
        bool reported = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.swap(queue);
            latestBytes = bytes;
            latestTotal = total;
            reported = wokenPercent >= 0;
            stop = stopping;
            deadline = stopDeadline;
        }
        if (reported)
            stream.setProgress(latestBytes, latestTotal);
        for (const ProgressEvent &event : events)
            broadcast(stream.add(event));
        const qint64 now = clock.elapsed();
        broadcast(stream.takeDueProgress(now));

        qint64 timeout = stream.msUntilProgressDue(now);
        const qint64 stall = dropStalled(now);
        if (stall >= 0)
            timeout = timeout < 0 ? stall : std::min(timeout, stall);
        if (stop) {
            bool drained = true;
            for (const Client &c : clients)
                drained = drained && c.pending.isEmpty();
            if (drained || now >= deadline)
                break;
            timeout = timeout < 0 ? deadline - now : std::min(timeout, deadline - now);
        }

        fds.clear();
        fds.push_back({wakeFd.get(), POLLIN, 0});
        fds.push_back({listenFd.get(), short(stop ? 0 : POLLIN), 0});
        for (const Client &c : clients)
            fds.push_back({c.fd.get(), short((c.readClosed ? 0 : POLLIN) | (c.pending.isEmpty() ? 0 : POLLOUT)), 0});
        if (::poll(fds.data(), nfds_t(fds.size()), int(std::min<qint64>(timeout, 1000 * 1000))) < 0 &&
            errno != EINTR)
            break;

        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(wakeFd.get(), &count, sizeof(count));
        }
        // Clients are indexed from 2 in fds, in the order they had before any is dropped.
        for (size_t i = clients.size(); i-- > 0;) {
            const short revents = fds[i + 2].revents;
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                drop(i);
                continue;
            }
            if (revents & POLLIN) {
                char discard[256];
                const ssize_t n = ::recv(clients[i].fd.get(), discard, sizeof(discard), MSG_DONTWAIT);
                if (n == 0) {
                    clients[i].readClosed = true; // it only stopped sending; it may still read
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(i);
                    continue;
                }
            }
            if ((revents & POLLOUT) && !flush(clients[i]))
                drop(i);
        }
        if (fds[1].revents & POLLIN)
            acceptClients();
    }
    clients.clear();
    std::lock_guard<std::mutex> lock(mutex);
    connected = 0;
}
