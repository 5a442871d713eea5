#include "installers/listing_file.h"

#include "core/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

bool ListingFile::open(const QString &path)
{
    why.clear();
    file.setFileName(path);
    // Without blocking, so that the type of a FIFO can be seen before any read.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // fstat looks at the descriptor, not the path, so the file checked is the one read later even
    // if the path is replaced meanwhile.
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0) {
        why = errno == ELOOP ? QStringLiteral("a symbolic link") : QStringLiteral("missing or unreadable");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = QStringLiteral("not a regular file");
        return false;
    }
    if (info.st_size > MaxSize) {
        why = QStringLiteral("larger than %1 bytes").arg(MaxSize);
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        why = QStringLiteral("missing or unreadable");
        return false;
    }
    (void)fd.release(); // the file owns it now
    return true;
}

ListingFile::Read ListingFile::readLine(QString &line)
{
    QByteArray raw;
    const Read read = readRawLine(raw);
    if (read == Line)
        line = QString::fromUtf8(raw);
    return read;
}

ListingFile::Read ListingFile::readRawLine(QByteArray &line)
{
    // Room for the longest line, its "\r\n" and the terminating NUL readLine adds.
    char buffer[MaxLine + 3];
    const qint64 got = file.readLine(buffer, sizeof buffer);
    if (got < 0)
        return file.atEnd() ? End : Failed;
    if (got == 0)
        return End;
    qint64 length = got;
    if (buffer[length - 1] == '\n') {
        --length;
        if (length > 0 && buffer[length - 1] == '\r')
            --length;
    } else if (!file.atEnd()) {
        return TooLong;
    }
    if (length > MaxLine)
        return TooLong;
    line = QByteArray(buffer, length);
    return Line;
}
