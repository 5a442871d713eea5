/*
 * Keeps calling the kernel until the whole range has moved, with one loop shared by reading and
 * writing.
 */
#include "tools/descriptor_io.h"

#include <cerrno>

#include <unistd.h>

namespace {

// One loop for both directions: `step` moves at most `size` bytes.
template <typename Byte, typename Step>
bool transferFully(Byte *data, qint64 size, qint64 offset, Step step)
{
    while (size > 0) {
        const ssize_t n = step(data, size, offset);
        // An interrupted call moved nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero count does not set errno, so a stale code is cleared here.
            if (n == 0)
                errno = 0;
            return false;
        }
        data += n;
        size -= n;
        if (offset >= 0)
            offset += n;
    }
    return true;
}

} // namespace

bool writeFully(int fd, const char *data, qint64 size, qint64 offset)
{
    // A negative offset is never advanced, so each round picks ::write again.
    return transferFully(data, size, offset, [fd](const char *from, qint64 n, qint64 at) {
        return at < 0 ? ::write(fd, from, size_t(n)) : ::pwrite(fd, from, size_t(n), off_t(at));
    });
}

bool readFully(int fd, char *data, qint64 size, qint64 offset)
{
    return transferFully(data, size, offset, [fd](char *to, qint64 n, qint64 at) {
        return ::pread(fd, to, size_t(n), off_t(at));
    });
}
