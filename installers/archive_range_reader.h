#pragma once

#include <QtGlobal>

#include <archive.h>

#include <vector>

class CompositeFile;

// Feeds libarchive one byte range of the package, straight from the package
// stream: blocks of at most BlockSize bytes that never pass the end of the
// range. The extraction and the packaging tool's archive check both read
// through it, so they see the same bytes.
class ArchiveRangeReader
{
public:
    static constexpr qint64 BlockSize = 1048576;

    ArchiveRangeReader(CompositeFile &package, qint64 offset, qint64 size);
    ArchiveRangeReader(const ArchiveRangeReader &) = delete;
    ArchiveRangeReader &operator=(const ArchiveRangeReader &) = delete;

    // Sets the callbacks on `reader` and opens it. With `seekable` (the
    // package is a regular file) data the reader does not want is passed
    // over by moving the stream position instead of reading it.
    [[nodiscard]] bool open(struct archive *reader, bool seekable);

private:
    static la_ssize_t readCallback(struct archive *reader, void *data, const void **block);
    static la_int64_t skipCallback(struct archive *reader, void *data, la_int64_t request);

    CompositeFile &package;
    qint64 next;
    qint64 end;
    bool canSkip = false;
    std::vector<char> buffer;
};
