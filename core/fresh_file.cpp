#include "core/fresh_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

UniqueFd createFreshFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return UniqueFd(-1);
    return UniqueFd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

UniqueFd openForOverwrite(const QString &path)
{
    // Without a reader a FIFO refuses a non-blocking open at once (ENXIO);
    // with one it opens and is refused by its type.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC,
                       0666));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || S_ISFIFO(info.st_mode))
        return UniqueFd(-1);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd(-1);
    return fd;
}
