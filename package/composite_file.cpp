/*
 * Presents one or more volume files as a single byte stream whose position is a current volume
 * plus an offset in it. setFileName chooses the volumes, open opens them and records their sizes,
 * and seek and read then work across their boundaries. A seek only notes its target, which the
 * next plain read applies to the file. Once verifyWith has set a block table, read asks the
 * verified blocks for bytes by stream offset and then advances the position itself. readAt uses
 * neither path and leaves the position alone.
 */
#include "package/composite_file.h"

#include <QDebug>
#include <QFile>

#include "core/unique_fd.h"
#include "package/verified_blocks.h"
#include "package/volume_names.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A FIFO or device would block the open or the reads without end: only a
// regular file is a volume. The type is taken from a descriptor opened
// without blocking, which then serves the reads.
bool openRegular(QFile &volume, QIODevice::OpenMode mode)
{
    const int access = mode & QIODevice::WriteOnly ? ((mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY) : O_RDONLY;
    UniqueFd fd(::open(QFile::encodeName(volume.fileName()).constData(), access | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Non-blocking mode was needed for the open alone, so it is taken off before the volume reads
    // through the descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    if (!volume.open(fd.get(), mode, QFileDevice::AutoCloseHandle))
        return false;
    (void)fd.release(); // the volume owns it now
    return true;
}

} // namespace

CompositeFile::CompositeFile() = default;

CompositeFile::~CompositeFile() { clearVolumes(); }

void CompositeFile::clearVolumes()
{
    // Built on this object, so it goes before the volumes do.
    verified.reset();
    volumes.clear();
    openSizes.clear();
    currentVolume = -1;
    pendingOffset = -1;
}

void CompositeFile::setFileName(const QString &name)
{
    // An open package keeps its volumes and ignores the new name; a name without a package base
    // also leaves the earlier volumes in place.
    if (isOpen())
        return;

    baseName = packageBaseOf(name);
    if (baseName.isEmpty())
        return;

    clearVolumes();
    volumes.push_back(std::make_unique<QFile>(name));
    for (const QString &next : continuationsOf(baseName, 1)) {
        volumes.push_back(std::make_unique<QFile>(next));
        qDebug() << "Detected pkg volume:" << next;
    }
}

bool CompositeFile::open(QIODevice::OpenMode mode)
{
    if (volumes.empty())
        return false;
    bool all = true;
    openSizes.clear();
    for (const auto &volume : volumes) {
        // openRegular stands left of && so that it runs for every volume even after one has
        // failed. On a false return, the volumes that did open stay open until close.
        all = openRegular(*volume, mode) && all;
        openSizes.append(volume->size());
    }
    currentVolume = 0;
    pendingOffset = -1;
    return all;
}

bool CompositeFile::isOpen() const
{
    if (volumes.empty())
        return false;
    for (const auto &volume : volumes)
        if (!volume->isOpen())
            return false;
    return true;
}

void CompositeFile::close()
{
    verified.reset();
    // The failure handler lasts for one opening and has to be set again after a close.
    failureHeard = nullptr;
    for (const auto &volume : volumes)
        volume->close();
    openSizes.clear();
    currentVolume = -1;
    pendingOffset = -1;
}

qint64 CompositeFile::volumeSize(int index) const
{
    // While a volume is open, its size as recorded by open counts, so the boundaries between
    // volumes stay put even if a file changes length.
    if (index < openSizes.size() && volumes[index]->isOpen())
        return openSizes.at(index);
    return volumes[index]->size();
}

qint64 CompositeFile::size() const
{
    qint64 total = 0;
    for (int i = 0; i < int(volumes.size()); ++i)
        total += volumeSize(i);
    return total;
}

qint64 CompositeFile::pos() const
{
    if (currentVolume < 0 || currentVolume >= int(volumes.size()))
        return -1;
    // A noted seek takes precedence over the file's own offset, which is stale until the next
    // read. With volumes of 100 and 50 bytes, offset 20 in the second gives 120.
    qint64 position = pendingOffset >= 0 ? pendingOffset : volumes[currentVolume]->pos();
    for (int i = 0; i < currentVolume; ++i)
        position += volumeSize(i);
    return position;
}

bool CompositeFile::seek(qint64 position)
{
    // A negative position would select volume 1 and leave its old offset as the position.
    if (volumes.empty() || position < 0)
        return false;
    qint64 remaining = position;
    for (int i = 0; i < int(volumes.size()); ++i) {
        const qint64 size = volumeSize(i);
        // The end of a volume counts as a position in it. With volumes of 100 and 50 bytes, 100
        // selects the end of the first, from where a read carries on into the second; 150 is the
        // end of the stream, and 151 fails with the position unchanged.
        if (size >= remaining) {
            currentVolume = i;
            pendingOffset = -1;
            if (!volumes[i]->isOpen())
                return false;
            // Taken on the next read: the walks seek past chunk after chunk without reading.
            pendingOffset = remaining;
            return true;
        }
        remaining -= size;
    }
    return false;
}

qint64 CompositeFile::seek(qint64 offset, int whence)
{
    qint64 target;
    // 0 counts from the start and 1 from the current position; other values, an offset from the
    // end included, return -1 without moving.
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = pos() + offset;
        break;
    default:
        return -1;
    }
    return seek(target) ? pos() : -1;
}

qint64 CompositeFile::read(char *data, qint64 maxLen)
{
    if (!verified)
        return readVolumes(data, maxLen);
    const qint64 start = pos();
    if (start < 0 || maxLen < 0)
        return -1;
    const qint64 got = verified->read(start, data, maxLen);
    if (got < 0) {
        // Called for the first failure only, then dropped; later failing reads just return -1.
        if (failureHeard) {
            failureHeard(verified->failure());
            failureHeard = nullptr;
        }
        return -1;
    }
    if (got > 0 && !seek(start + got))
        return -1;
    return got;
}

qint64 CompositeFile::readVolumes(char *data, qint64 maxLen)
{
    if (currentVolume < 0 || currentVolume >= int(volumes.size()) || maxLen < 0)
        return -1;
    if (pendingOffset >= 0) {
        QFile *volume = volumes[currentVolume].get();
        const bool placed = volume->pos() == pendingOffset || volume->seek(pendingOffset);
        pendingOffset = -1;
        if (!placed)
            return -1;
    }
    qint64 total = 0;
    qint64 wanted = maxLen;
    for (;;) {
        QFile *volume = volumes[currentVolume].get();
        const qint64 p = volume->pos();
        const qint64 s = volumeSize(currentVolume);
        qint64 now = wanted;
        qint64 carried = 0;
        // The request crosses the volume's end and is split. At offset 90 of a 100-byte volume, 30
        // wanted bytes become 10 now and 20 carried over. qMax covers an offset already past the
        // recorded size.
        if (p + wanted > s) {
            now = qMax<qint64>(s - p, 0);
            carried = wanted - now;
        }
        const qint64 got = now > 0 ? volume->read(data + total, now) : 0;
        // Bytes already taken from earlier volumes are returned as a short count rather than lost
        // to the error.
        if (got < 0)
            return total > 0 ? total : -1;
        total += got;
        // A volume that delivers less than its size promised ends the stream here.
        if (carried == 0 || got < now)
            return total;
        // An earlier read may have left the next volume at some other offset, so it is rewound
        // before it becomes current.
        if (currentVolume + 1 >= int(volumes.size()) || !volumes[currentVolume + 1]->seek(0))
            return total;
        ++currentVolume;
        wanted = carried;
    }
}

int CompositeFile::stat(struct stat *out) const
{
    if (volumes.empty())
        return -1;
    // Describes the first volume alone, so st_size is not the size of a package in several
    // volumes.
    return ::fstat(volumes.front()->handle(), out);
}

int CompositeFile::singleVolumeHandle() const
{
    // Reads through the bare descriptor would bypass the block check and stop at the volume's end,
    // so neither case hands one out. The descriptor's own offset need not match pos(), since seeks
    // are deferred.
    if (verified || volumes.size() != 1 || !volumes.front()->isOpen())
        return -1;
    return volumes.front()->handle();
}

QString CompositeFile::fileName() const { return baseName; }

qint64 CompositeFile::readAt(qint64 offset, char *data, qint64 length) const
{
    if (offset < 0 || length < 0)
        return -1;
    qint64 total = 0;
    qint64 base = 0;
    for (int i = 0; i < int(volumes.size()) && total < length; ++i) {
        const qint64 size = volumeSize(i);
        // base is the stream offset at which volume i starts; volumes that end at or before the
        // wanted byte are passed over.
        if (offset + total >= base + size) {
            base += size;
            continue;
        }
        if (!volumes[i]->isOpen())
            return total > 0 ? total : -1;
        const int fd = volumes[i]->handle();
        // For 10 bytes at offset 95 over volumes of 100 and 50 bytes, the first pass reads 95 to
        // 100 and the second 0 to 5.
        qint64 within = offset + total - base;
        const qint64 end = qMin(size, within + (length - total));
        while (within < end) {
            // pread does not move the file offset, so readAt leaves sequential reads undisturbed.
            const ssize_t n = ::pread(fd, data + total, size_t(end - within), off_t(within));
            if (n < 0 && errno == EINTR)
                continue;
            // A file now shorter than its recorded size ends the read with the bytes gathered so
            // far.
            if (n <= 0)
                return total > 0 ? total : (n < 0 ? -1 : 0);
            total += n;
            within += n;
        }
        base += size;
    }
    return total;
}

void CompositeFile::verifyWith(std::shared_ptr<const BlockTable> table)
{
    // A null table switches read back to the plain volumes.
    verified = table ? std::make_unique<VerifiedBlocks>(std::move(table), *this) : nullptr;
}

void CompositeFile::setReadAhead(bool enabled)
{
    if (verified)
        verified->setReadAhead(enabled);
}

QString CompositeFile::verifyFailure() const { return verified ? verified->failure() : QString(); }
