#include "core/fresh_file.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

UniqueFd createFreshFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return UniqueFd(-1);
    return UniqueFd(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

UniqueFd openForAppendNoFollow(const QString &path)
{
    return UniqueFd(::open(QFile::encodeName(path).constData(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666));
}
