/*
 * Serves libarchive's read and skip callbacks from a window of the package that starts at `next`
 * and stops before `end`. Both callbacks get the object back through the callback data, so it has
 * to outlive the reader's use of it. The package's own stream position is not relied on: each read
 * seeks to `next` first, and `next` moves only after a read or skip has succeeded.
 */
#include "installers/archive_range_reader.h"

#include "package/composite_file.h"

#include <QFile>

#include <cerrno>
#include <climits>

ArchiveRangeReader::ArchiveRangeReader(CompositeFile &package, qint64 offset, qint64 size)
    : package(package), next(offset), end(offset + size), buffer(size_t(BlockSize))
{
}

bool ArchiveRangeReader::open(struct archive *reader, bool seekable)
{
    // Set before the open, which may already read data to detect the format.
    canSkip = seekable;
    archive_read_set_read_callback(reader, &ArchiveRangeReader::readCallback);
    archive_read_set_skip_callback(reader, &ArchiveRangeReader::skipCallback);
    archive_read_set_callback_data(reader, this);
    return archive_read_open1(reader) == ARCHIVE_OK;
}

la_ssize_t ArchiveRangeReader::readCallback(struct archive *reader, void *data, const void **block)
{
    auto *self = static_cast<ArchiveRangeReader *>(data);
    // With 1500000 bytes left, full reads deliver 1048576, then 451424, then 0, which libarchive
    // takes as the end.
    const qint64 length = qMin(BlockSize, self->end - self->next);
    *block = self->buffer.data();
    if (length <= 0)
        return 0;
    qint64 got;
    do {
        // Cleared so that an EINTR left over from earlier cannot keep the loop going.
        errno = 0;
        got = self->package.seek(self->next) ? self->package.read(self->buffer.data(), length) : -1;
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        archive_set_error(reader, errno, "Error reading composite file %s",
                          QFile::encodeName(self->package.fileName()).constData());
        return -1;
    }
    // A short read hands over what came; the next call finds the end.
    self->next += got;
    return la_ssize_t(got);
}

la_int64_t ArchiveRangeReader::skipCallback(struct archive *reader, void *data, la_int64_t request)
{
    // A return of 0 makes libarchive read the data instead; a request of 1000000 bytes is below
    // one block and goes that way.
    auto *self = static_cast<ArchiveRangeReader *>(data);
    // Less than a block is cheaper read than sought.
    if (!self->canSkip || request / BlockSize == 0)
        return 0;
    const qint64 amount = request > INT_MAX ? qint64(INT_MAX) : qint64(request);
    errno = 0;
    const qint64 after = self->next + amount;
    if (after >= self->end || !self->package.seek(after)) {
        // One failure turns skipping off, so after ESPIPE the rest of the range is read.
        self->canSkip = false;
        if (errno == ESPIPE)
            return 0;
        archive_set_error(reader, errno, "Error seeking");
        return -1;
    }
    self->next = after;
    return amount;
}
