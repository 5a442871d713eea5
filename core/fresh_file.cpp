#include "core/fresh_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UniqueFd createFreshFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A name that does not exist is no error. O_EXCL then fails the open if something takes the
    // name between the two calls.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return UniqueFd(-1);
    return UniqueFd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

namespace {

UniqueFd openTruncated(const QByteArray &native, int access)
{
    // Without a reader a FIFO refuses a non-blocking open at once (ENXIO);
    // with one it opens and is refused by its type.
    UniqueFd fd(::open(native.constData(), access | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || S_ISFIFO(info.st_mode))
        return UniqueFd(-1);
    // A regular file ignores O_NONBLOCK; a device planted at the name does not.
    if (S_ISREG(info.st_mode))
        return fd;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd(-1);
    return fd;
}

} // namespace

UniqueFd openForOverwrite(const QString &path) { return openTruncated(QFile::encodeName(path), O_WRONLY); }

UniqueFd openForOverwriteAndReadBack(const QString &path, bool &readable)
{
    const QByteArray native = QFile::encodeName(path);
    UniqueFd fd = openTruncated(native, O_RDWR);
    readable = fd.isValid();
    // A file we may write but not read (never so for root) is written as before.
    if (!readable && errno == EACCES)
        fd = openTruncated(native, O_WRONLY);
    return fd;
}
