#include "tools/output_tree.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(const QString &path, int code)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
}

QString typeOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("something that is not a regular file");
}

int openDirectory(int at, const char *name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool applyToDescriptor(int fd, const OutputTree::Attributes &a, const QString &path, QString &error)
{
    if ((a.uid >= 0 || a.gid >= 0) && ::fchown(fd, uid_t(a.uid), gid_t(a.gid)) != 0) {
        error = systemError(path, errno) + QStringLiteral(" (owner)");
        return false;
    }
    // After the owner: a change of owner clears set-id bits.
    if (a.mode >= 0 && ::fchmod(fd, mode_t(a.mode)) != 0) {
        error = systemError(path, errno) + QStringLiteral(" (mode)");
        return false;
    }
    if (a.mtime >= 0) {
        const struct timespec times[2] = {{time_t(a.mtime), 0}, {time_t(a.mtime), 0}};
        if (::futimens(fd, times) != 0) {
            error = systemError(path, errno) + QStringLiteral(" (time)");
            return false;
        }
    }
    return true;
}

} // namespace

OutputTree::NewFile::~NewFile()
{
    // Not committed: the temporary name goes.
    if (fd.isValid() && parent.isValid())
        (void)::unlinkat(parent.get(), temporary.constData(), 0);
}

bool OutputTree::NewFile::write(QByteArrayView bytes, QString &error)
{
    const char *at = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = systemError(path, n < 0 ? errno : ENOSPC);
            return false;
        }
        at += n;
        left -= n;
    }
    return true;
}

bool OutputTree::open(const QString &rootPath, QString &error)
{
    if (!QDir().mkpath(rootPath)) {
        error = rootPath + QStringLiteral(": cannot create the directory");
        return false;
    }
    // The root itself is the caller's choice; below it nothing is followed.
    root = UniqueFd(::open(QFile::encodeName(rootPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isValid()) {
        error = systemError(rootPath, errno);
        return false;
    }
    return true;
}

bool OutputTree::split(const QString &path, QStringList &parts, QString &error)
{
    parts.clear();
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..") || part.contains(QChar(0))) {
            error = path + QStringLiteral(": a name with \"..\" would leave the directory: refused");
            return false;
        }
        parts << part;
    }
    if (parts.isEmpty()) {
        error = QStringLiteral("'%1': no name").arg(path);
        return false;
    }
    return true;
}

bool OutputTree::parentOf(const QString &path, bool create, UniqueFd &parent, QByteArray &name, QString &error)
{
    QStringList parts;
    if (!split(path, parts, error))
        return false;
    UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.isValid()) {
        error = systemError(path, errno);
        return false;
    }
    QString walked;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray component = QFile::encodeName(parts.at(i));
        walked += (walked.isEmpty() ? QString() : QStringLiteral("/")) + parts.at(i);
        int fd = openDirectory(current.get(), component.constData());
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), component.constData(), 0755) != 0 && errno != EEXIST) {
                error = systemError(walked, errno);
                return false;
            }
            fd = openDirectory(current.get(), component.constData());
        }
        if (fd < 0) {
            const int code = errno;
            if (code == ELOOP || code == ENOTDIR)
                error = walked + QStringLiteral(": a link or not a directory, so ") + path
                    + QStringLiteral(" would not be written inside the directory: refused");
            else
                error = systemError(walked, code);
            return false;
        }
        current = UniqueFd(fd);
    }
    parent = std::move(current);
    name = QFile::encodeName(parts.last());
    return true;
}

bool OutputTree::clearFor(int parent, const QByteArray &name, const QString &path, QString &error)
{
    struct stat info {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = systemError(path, errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        error = path + QStringLiteral(": ") + typeOf(info.st_mode) + QStringLiteral(" is in the way: refused");
        return false;
    }
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
        error = systemError(path, errno);
        return false;
    }
    return true;
}

bool OutputTree::makeDirectory(const QString &path, QString &error)
{
    UniqueFd parent(-1);
    QByteArray name;
    if (!parentOf(path, true, parent, name, error))
        return false;
    if (::mkdirat(parent.get(), name.constData(), 0755) != 0 && errno != EEXIST) {
        error = systemError(path, errno);
        return false;
    }
    const UniqueFd dir(openDirectory(parent.get(), name.constData()));
    if (!dir.isValid()) {
        error = path + QStringLiteral(": a link or not a directory is in the way: refused");
        return false;
    }
    return true;
}

bool OutputTree::setDirectoryAttributes(const QString &path, const Attributes &attributes, QString &error)
{
    UniqueFd parent(-1);
    QByteArray name;
    if (!parentOf(path, false, parent, name, error))
        return false;
    const UniqueFd dir(openDirectory(parent.get(), name.constData()));
    if (!dir.isValid()) {
        error = systemError(path, errno);
        return false;
    }
    return applyToDescriptor(dir.get(), attributes, path, error);
}

bool OutputTree::createFile(const QString &path, NewFile &file, QString &error)
{
    file = NewFile();
    if (!parentOf(path, true, file.parent, file.name, error))
        return false;
    struct stat info {};
    if (::fstatat(file.parent.get(), file.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)
        && !S_ISLNK(info.st_mode)) {
        error = path + QStringLiteral(": ") + typeOf(info.st_mode) + QStringLiteral(" is in the way: refused");
        return false;
    }
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100 && !file.fd.isValid(); ++attempt) {
        file.temporary = QByteArray(".") + file.name.left(200) + ".vex-" + QByteArray::number(::getpid()) + '-'
            + QByteArray::number(++serial);
        file.fd = UniqueFd(::openat(file.parent.get(), file.temporary.constData(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.fd.isValid() && errno != EEXIST) {
            error = systemError(path, errno);
            return false;
        }
    }
    if (!file.fd.isValid()) {
        error = path + QStringLiteral(": no free temporary name beside it");
        return false;
    }
    file.path = path;
    return true;
}

bool OutputTree::commit(NewFile &file, const Attributes &attributes, QString &error)
{
    if (!applyToDescriptor(file.fd.get(), attributes, file.path, error))
        return false;
    // What lies at the name is replaced, never opened; only a file or a link
    // may be replaced.
    struct stat info {};
    if (::fstatat(file.parent.get(), file.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)
        && !S_ISLNK(info.st_mode)) {
        error = file.path + QStringLiteral(": ") + typeOf(info.st_mode) + QStringLiteral(" is in the way: refused");
        return false;
    }
    if (::renameat(file.parent.get(), file.temporary.constData(), file.parent.get(), file.name.constData()) != 0) {
        error = systemError(file.path, errno);
        return false;
    }
    file.fd.reset();
    return true;
}

bool OutputTree::makeSymlink(const QString &path, const QString &target, const Attributes &attributes, QString &error)
{
    UniqueFd parent(-1);
    QByteArray name;
    if (!parentOf(path, true, parent, name, error) || !clearFor(parent.get(), name, path, error))
        return false;
    if (::symlinkat(QFile::encodeName(target).constData(), parent.get(), name.constData()) != 0) {
        error = systemError(path, errno);
        return false;
    }
    if ((attributes.uid >= 0 || attributes.gid >= 0)
        && ::fchownat(parent.get(), name.constData(), uid_t(attributes.uid), gid_t(attributes.gid), AT_SYMLINK_NOFOLLOW)
            != 0) {
        error = systemError(path, errno) + QStringLiteral(" (owner)");
        return false;
    }
    if (attributes.mtime >= 0) {
        const struct timespec times[2] = {{time_t(attributes.mtime), 0}, {time_t(attributes.mtime), 0}};
        (void)::utimensat(parent.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW); // a link's time is a nicety
    }
    return true;
}

bool OutputTree::makeHardLink(const QString &path, const QString &existing, QString &error)
{
    UniqueFd from(-1);
    QByteArray fromName;
    if (!parentOf(existing, false, from, fromName, error))
        return false;
    struct stat info {};
    if (::fstatat(from.get(), fromName.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        error = path + QStringLiteral(": the hard link's target ") + existing
            + QStringLiteral(" is not a regular file in the directory");
        return false;
    }
    UniqueFd parent(-1);
    QByteArray name;
    if (!parentOf(path, true, parent, name, error) || !clearFor(parent.get(), name, path, error))
        return false;
    if (::linkat(from.get(), fromName.constData(), parent.get(), name.constData(), 0) != 0) {
        error = systemError(path, errno);
        return false;
    }
    return true;
}
