#include "tools/volume_output.h"

#include "core/unique_fd.h"
#include "package/volume_names.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes everything, through short writes and interruptions; at `offset`
// when it is not negative, else at the descriptor's position.
bool writeAll(int fd, const char *data, qint64 size, qint64 offset = -1)
{
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, size_t(size)) : ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        if (offset >= 0)
            offset += n;
    }
    return true;
}

} // namespace

VolumeOutput::~VolumeOutput()
{
    for (int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool VolumeOutput::fail(const QString &file, const QString &what)
{
    error = file + QStringLiteral(": ") + what;
    return false;
}

bool VolumeOutput::open(const QString &path, qint64 size)
{
    // The installer opens nothing else: "name.pkg" or "name.pkg.001".
    if (!isSingleFileName(path))
        return fail(path, QStringLiteral("the package name must end in a three-letter extension such as .pkg"));
    if (size < 0)
        return fail(path, QStringLiteral("the volume size must be positive"));
    basePath = path;
    volumeSize = size;
    return openVolume(1);
}

bool VolumeOutput::openVolume(int number)
{
    const QString name = volumeSize > 0 ? volumeName(basePath, number) : basePath;
    const QByteArray local = QFile::encodeName(name);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(name, QString::fromLocal8Bit(std::strerror(errno)));
    fds.append(fd);
    paths.append(name);
    return true;
}

bool VolumeOutput::write(const char *data, qint64 size)
{
    while (size > 0) {
        qint64 n = size;
        if (volumeSize > 0) {
            const qint64 volume = position / volumeSize;
            while (fds.size() <= volume) {
                // Only the volume being written stays open: a package may have thousands.
                if (!fds.isEmpty() && fds.last() >= 0) {
                    const int done = fds.last();
                    fds.last() = -1;
                    if (::close(done) != 0)
                        return fail(paths.last(), QString::fromLocal8Bit(std::strerror(errno)));
                }
                if (!openVolume(int(fds.size()) + 1))
                    return false;
            }
            n = qMin(size, volumeSize - position % volumeSize);
        }
        if (!writeAll(fds.last(), data, n))
            return fail(paths.last(), QString::fromLocal8Bit(std::strerror(errno)));
        position += n;
        data += n;
        size -= n;
    }
    return true;
}

bool VolumeOutput::writeAt(qint64 offset, const char *data, qint64 size)
{
    if (offset < 0 || offset + size > position)
        return fail(basePath, QStringLiteral("internal error: patch outside the written stream"));
    while (size > 0) {
        int volume = 0;
        qint64 inVolume = offset;
        qint64 n = size;
        if (volumeSize > 0) {
            volume = int(offset / volumeSize);
            inVolume = offset % volumeSize;
            n = qMin(size, volumeSize - inVolume);
        }
        UniqueFd reopened(-1);
        int fd = fds.at(volume);
        if (fd < 0) {
            reopened = UniqueFd(::open(QFile::encodeName(paths.at(volume)).constData(), O_WRONLY | O_CLOEXEC));
            fd = reopened.get();
        }
        if (fd < 0 || !writeAll(fd, data, n, inVolume))
            return fail(paths.at(volume), QString::fromLocal8Bit(std::strerror(errno)));
        offset += n;
        data += n;
        size -= n;
    }
    return true;
}

bool VolumeOutput::close()
{
    bool ok = true;
    for (int i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && ::close(fds[i]) != 0 && ok)
            ok = fail(paths.at(i), QString::fromLocal8Bit(std::strerror(errno)));
        fds[i] = -1;
    }
    if (!ok)
        return false;
    // Volumes left by an earlier, longer build would read as continuations.
    for (const QString &stale : continuationsOf(basePath, int(paths.size()))) {
        if (!QFile::remove(stale))
            return fail(stale, QStringLiteral("cannot remove this volume of an earlier build"));
    }
    return true;
}

void VolumeOutput::discard()
{
    for (int i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
    for (const QString &path : paths)
        QFile::remove(path);
    paths.clear();
}
