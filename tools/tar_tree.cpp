/*
 * Collects a directory tree as a flat list of elements and renders two texts from it: a listing
 * with modes, owners and sizes, and a list of MD5 sums. scan() comes first and fills the list;
 * setOwners() and hashFiles() then change its elements in place, so they must run before the texts
 * that show their results are made. Names start with "./", directories end in "/", and a parent
 * stands before its contents.
 */
#include "tools/tar_tree.h"

#include "core/unique_fd.h"
#include "tools/build_clock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QByteArray local(const QString &path) { return QFile::encodeName(path); }

// Unknown ids are remembered too, as empty names, so the user database is asked once per id.
// groupName() works alike.
QString userName(uid_t uid)
{
    static QHash<uid_t, QString> names;
    auto it = names.constFind(uid);
    if (it != names.constEnd())
        return *it;
    const struct passwd *pw = ::getpwuid(uid);
    const QString name = pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
    names.insert(uid, name);
    return name;
}

QString groupName(gid_t gid)
{
    static QHash<gid_t, QString> names;
    auto it = names.constFind(gid);
    if (it != names.constEnd())
        return *it;
    const struct group *gr = ::getgrgid(gid);
    const QString name = gr ? QString::fromLocal8Bit(gr->gr_name) : QString();
    names.insert(gid, name);
    return name;
}

char typeChar(mode_t mode)
{
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISLNK(mode))
        return 'l';
    if (S_ISCHR(mode))
        return 'c';
    if (S_ISBLK(mode))
        return 'b';
    if (S_ISFIFO(mode))
        return 'p';
    return '-';
}

// Bit 0400 >> i belongs to character i + 1, so a directory of mode 0755 gives "drwxr-xr-x". The
// special bits then overwrite the execute places, in capitals where execute itself is off: a file
// of mode 04755 gives "-rwsr-xr-x", one of 04644 "-rwSr--r--".
QString modeString(mode_t mode)
{
    QString s(10, QLatin1Char('-'));
    s[0] = QLatin1Char(typeChar(mode));
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i))
            s[i + 1] = QLatin1Char(rwx[i]);
    }
    if (mode & S_ISUID)
        s[3] = QLatin1Char(mode & S_IXUSR ? 's' : 'S');
    if (mode & S_ISGID)
        s[6] = QLatin1Char(mode & S_IXGRP ? 's' : 'S');
    if (mode & S_ISVTX)
        s[9] = QLatin1Char(mode & S_IXOTH ? 't' : 'T');
    return s;
}

} // namespace

bool TarTree::add(const QString &name, const QString &path)
{
    Element element;
    element.name = name;
    element.sourcePath = path;
    // lstat describes a link itself, not what it points at, so links are archived as links.
    if (::lstat(local(path).constData(), &element.info) != 0) {
        error = path + QStringLiteral(": ") + systemError();
        return false;
    }
    // The listing is read line by line and splits link lines at " -> ".
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r'))) {
        error = path + QStringLiteral(": a name with a line break cannot be listed");
        return false;
    }
    element.user = userName(element.info.st_uid);
    element.group = groupName(element.info.st_gid);
    const mode_t mode = element.info.st_mode;
    if (S_ISSOCK(mode)) {
        error = path + QStringLiteral(": sockets cannot be archived");
        return false;
    }
    if (S_ISLNK(mode)) {
        char target[4096];
        const ssize_t n = ::readlink(local(path).constData(), target, sizeof target);
        // readlink cuts a long target without notice, so a full buffer counts as failure and 4095
        // bytes is the longest target accepted.
        if (n < 0 || n == ssize_t(sizeof target)) {
            error = path + QStringLiteral(": cannot read the link: ") + systemError();
            return false;
        }
        element.linkTarget = QFile::decodeName(QByteArray(target, int(n)));
        // "./a -> b -> c" could mean a link "./a" or a link "./a -> b". Refusing the arrow in link
        // names leaves one reading, so it may still occur in the target.
        if (name.contains(QLatin1String(" -> ")) || element.linkTarget.contains(QLatin1Char('\n'))) {
            error = path + QStringLiteral(": a link named with \" -> \" or pointing at a line break cannot be listed");
            return false;
        }
    }
    items.append(element);
    return true;
}

bool TarTree::walk(const QString &dir, const QString &prefix)
{
    QDir d(dir);
    // Hidden brings in dot files; System brings in broken links, FIFOs and devices, which Qt would
    // otherwise leave out.
    QStringList names = d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    if (!d.exists()) {
        error = dir + QStringLiteral(": cannot read the directory");
        return false;
    }
    // Byte order, so that the archive does not depend on the locale.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return local(a) < local(b); });
    for (const QString &name : names) {
        const QString path = dir + QLatin1Char('/') + name;
        // An index stays valid while add() and the recursion append to the list; a reference might
        // not.
        const qsizetype index = items.size();
        if (!add(prefix + name, path))
            return false;
        // The mode comes from lstat, so a link to a directory is not entered and cannot lead the
        // walk in circles. The directory "./a" becomes "./a/", and its contents, such as "./a/x",
        // follow it.
        if (S_ISDIR(items.at(index).info.st_mode)) {
            items[index].name += QLatin1Char('/');
            if (!walk(path, prefix + name + QLatin1Char('/')))
                return false;
        }
    }
    return true;
}

bool TarTree::scan(const QString &root, const QString &postTar)
{
    items.clear();
    error.clear();
    struct stat info {};
    // stat follows links, unlike the lstat in add(), so the source may be a link to a directory.
    if (::stat(local(root).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = root + QStringLiteral(": not a directory");
        return false;
    }
    // The tree's root is the directory itself, also when the source names it through a link.
    const QString real = QFileInfo(root).canonicalFilePath();
    if (!add(QStringLiteral("./"), real) || !walk(real, QStringLiteral("./")))
        return false;
    if (postTar.isEmpty())
        return true;
    for (const Element &e : items) {
        if (e.name == QLatin1String("./post_tar.sh")) {
            error = root + QStringLiteral(": the tree has its own post_tar.sh besides the one the manifest names");
            return false;
        }
    }
    // The script goes last, which items.last() below relies on. As add() does not follow links, a
    // link given as the script fails the regular-file test.
    if (!add(QStringLiteral("./post_tar.sh"), postTar))
        return false;
    // A reference, so the mode set below lands in the list: 0100600 becomes 0100755, with the file
    // type bits kept.
    struct stat &script = items.last().info;
    if (!S_ISREG(script.st_mode)) {
        error = postTar + QStringLiteral(": not a regular file");
        return false;
    }
    // The installer runs it as a program.
    script.st_mode = (script.st_mode & ~mode_t(07777)) | 0755;
    return true;
}

void TarTree::setOwners(uid_t uid, gid_t gid, const QString &user, const QString &group)
{
    for (Element &e : items) {
        e.info.st_uid = uid;
        e.info.st_gid = gid;
        e.user = user;
        e.group = group;
    }
}

// Elements other than regular files keep an empty md5. The digests stored here are what the
// archive's second reading is checked against.
bool TarTree::hashFiles()
{
    std::unique_ptr<char[]> buffer(new char[1048576]);
    for (Element &e : items) {
        if (!S_ISREG(e.info.st_mode))
            continue;
        const UniqueFd fd(::open(local(e.sourcePath).constData(), O_RDONLY | O_CLOEXEC));
        if (!fd.isValid()) {
            error = e.sourcePath + QStringLiteral(": ") + systemError();
            return false;
        }
        QCryptographicHash hash(QCryptographicHash::Md5);
        ssize_t n = 0;
        while ((n = ::read(fd.get(), buffer.get(), 1048576)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                hash.addData(QByteArrayView(buffer.get(), n));
        }
        if (n < 0) {
            error = e.sourcePath + QStringLiteral(": ") + systemError();
            return false;
        }
        e.md5 = hash.result();
    }
    return true;
}

QByteArray TarTree::listing(const BuildClock &clock) const
{
    QByteArray out;
    for (const Element &e : items) {
        const QDateTime modified = clock.dateTime(qint64(e.info.st_mtime));
        const QString user = e.user.isEmpty() ? QString::number(e.info.st_uid) : e.user;
        const QString group = e.group.isEmpty() ? QString::number(e.info.st_gid) : e.group;
        // Anything but a regular file is listed with size 0, as in its member header.
        QString line = modeString(e.info.st_mode) + QLatin1Char(' ') + user + QLatin1Char('/') + group + QLatin1Char(' ')
            + QString::number(S_ISREG(e.info.st_mode) ? qint64(e.info.st_size) : 0) + QLatin1Char(' ')
            + modified.toString(QStringLiteral("yyyy-MM-dd hh:mm")) + QLatin1Char(' ') + e.name;
        if (S_ISLNK(e.info.st_mode))
            line += QStringLiteral(" -> ") + e.linkTarget;
        out += QFile::encodeName(line) + '\n';
    }
    return out;
}

QByteArray TarTree::md5List() const
{
    QByteArray out;
    for (const Element &e : items) {
        if (!S_ISREG(e.info.st_mode))
            continue;
        QByteArray name = local(e.name);
        // md5sum's own form for names with a backslash: a leading "\" and the backslash doubled.
        const bool escaped = name.contains('\\');
        if (escaped)
            name.replace("\\", "\\\\");
        // The name "./a\b" gives a line that starts with "\" and ends in "./a\\b". Line breaks,
        // which md5sum escapes too, cannot occur here, since add() refuses them.
        out += (escaped ? "\\" : "") + e.md5.toHex() + "  " + name + '\n';
    }
    return out;
}

// Adds up the sizes found by the scan, the added script included. Files that are hard links of one
// another count once per name, as each is archived with its own data.
quint64 TarTree::regularBytes() const
{
    quint64 total = 0;
    for (const Element &e : items) {
        if (S_ISREG(e.info.st_mode))
            total += quint64(e.info.st_size);
    }
    return total;
}
