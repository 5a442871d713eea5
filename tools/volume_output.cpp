#include "tools/volume_output.h"

#include "core/unique_fd.h"
#include "package/volume_names.h"
#include "tools/descriptor_io.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Large enough to keep system calls few, small enough to stay in the cache
// between the read and the write (larger writes copied markedly slower here).
constexpr qint64 CopyPiece = 128 * 1024;
// What one in-kernel copy moves: the progress line still moves on.
constexpr qint64 KernelCopyStep = 8 * 1024 * 1024;

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

} // namespace

QString VolumeOutput::volumePath(const QString &basePath, qint64 volumeSize, int number)
{
    return volumeSize > 0 ? volumeName(basePath, number) : basePath;
}

bool VolumeOutput::removeOtherForm(const QString &basePath, qint64 volumeSize, QString &error)
{
    const QString otherForm = volumeSize > 0 ? basePath : volumeName(basePath, 1);
    if (QFile::exists(otherForm) && !QFile::remove(otherForm)) {
        error = otherForm + QStringLiteral(": cannot remove this part of the old package");
        return false;
    }
    return true;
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
    // Volume 1 is created at once, so a stream without bytes still leaves a file.
    return openVolume(1);
}

bool VolumeOutput::openVolume(int number)
{
    const QString name = volumePath(basePath, volumeSize, number);
    const QByteArray local = QFile::encodeName(name);
    UniqueFd fd(::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.isValid())
        return fail(name, systemError());
    fds.push_back(std::move(fd));
    paths.append(name);
    return true;
}

int VolumeOutput::appendTarget(qint64 size, qint64 &n)
{
    n = size;
    if (volumeSize > 0) {
        const qint64 volume = position / volumeSize;
        while (qint64(fds.size()) <= volume) {
            // Only the volume being written stays open: a package may have thousands.
            if (!fds.empty() && !fds.back().close()) {
                fail(paths.last(), systemError());
                return -1;
            }
            if (!openVolume(int(fds.size()) + 1))
                return -1;
        }
        n = qMin(size, volumeSize - position % volumeSize);
    }
    return fds.back().get();
}

bool VolumeOutput::write(const char *data, qint64 size)
{
    while (size > 0) {
        qint64 n = 0;
        const int fd = appendTarget(size, n);
        if (fd < 0)
            return false;
        if (!writeFully(fd, data, n))
            return fail(paths.last(), systemError());
        position += n;
        data += n;
        size -= n;
    }
    return true;
}

qint64 VolumeOutput::copyFrom(int source, const QString &sourceName, qint64 offset, qint64 size,
                              const std::function<void(qint64)> &copied)
{
    qint64 total = 0;
    while (size > 0) {
        qint64 n = 0;
        // Capped so that copied hears of progress at least every 8 MiB; near the end of a volume n
        // is smaller still.
        const int fd = appendTarget(qMin(size, KernelCopyStep), n);
        if (fd < 0)
            return -1;
        // The source is read at from, leaving its own file offset alone; the null offset for the
        // output makes the kernel write at that descriptor's offset and move it on.
        loff_t from = offset;
        const ssize_t done = ::copy_file_range(source, &from, fd, nullptr, size_t(n), 0);
        if (done < 0 && errno == EINTR)
            continue;
        // Where the kernel will not copy between these files (another file
        // system, an old kernel, a file that only reads), the bytes pass
        // through here. Nothing copied at all may be such a file too.
        const bool refused = done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP);
        // A refusal may also come after some steps: offset and size have moved on by then, so
        // reading takes over at the first byte not yet copied, and total is added to its result.
        if (refused || (done == 0 && total == 0)) {
            const qint64 rest = copyByReading(source, sourceName, offset, size, copied);
            return rest < 0 ? -1 : total + rest;
        }
        if (done < 0) {
            fail(paths.last(), systemError());
            return -1;
        }
        if (done == 0)
            break; // the source ended
        position += done;
        offset += done;
        size -= done;
        total += done;
        if (copied)
            copied(done);
    }
    return total;
}

// pread leaves the source's file offset alone, and write() splits a piece that crosses into the
// next volume.
qint64 VolumeOutput::copyByReading(int source, const QString &sourceName, qint64 offset, qint64 size,
                                   const std::function<void(qint64)> &copied)
{
    const std::unique_ptr<char[]> buffer(new char[CopyPiece]);
    qint64 total = 0;
    while (size > 0) {
        const ssize_t n = ::pread(source, buffer.get(), size_t(qMin(size, CopyPiece)), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(sourceName, systemError());
            return -1;
        }
        if (n == 0)
            break;
        if (!write(buffer.get(), n))
            return -1;
        offset += n;
        size -= n;
        total += n;
        if (copied)
            copied(n);
    }
    return total;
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
        int fd = fds.at(size_t(volume)).get();
        if (fd < 0) {
            reopened = UniqueFd(::open(QFile::encodeName(paths.at(volume)).constData(), O_WRONLY | O_CLOEXEC));
            fd = reopened.get();
        }
        if (fd < 0 || !writeFully(fd, data, n, inVolume))
            return fail(paths.at(volume), systemError());
        offset += n;
        data += n;
        size -= n;
    }
    return true;
}

bool VolumeOutput::close()
{
    bool ok = true;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].close() && ok)
            ok = fail(paths.at(qsizetype(i)), QString::fromLocal8Bit(std::strerror(errno)));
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
    for (UniqueFd &fd : fds)
        fd.reset();
    for (const QString &path : paths)
        QFile::remove(path);
    paths.clear();
}
