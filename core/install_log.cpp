#include "core/install_log.h"

#include "core/paths.h"
#include "core/unique_fd.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LogState {
    QFile file;
    // LogDir() as the log was opened in, held until the log is closed, so
    // that its rename and pruning act in that directory whatever its name
    // leads to meanwhile.
    UniqueFd directory{-1};
    QString currentPath;
    QString closedPath;
    InstallLog::LineObserver observer = nullptr;
    void *observerContext = nullptr;
    QString openedPath; // a file opened on a descriptor forgets its name when closed
};

LogState &state()
{
    static LogState s;
    return s;
}

constexpr int MaxLogsOfAKind = 10;

// A link at the log directory's name would move the renaming and pruning
// to another directory: the final name is not followed.
UniqueFd openLogDirectory(const QString &dir)
{
    return UniqueFd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The regular files in the directory whose names end in `suffix` (letter
// case aside; hidden names left out), sorted by name.
QStringList logFiles(int directory, QLatin1String suffix, bool descending)
{
    QStringList names;
    UniqueFd listed(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *entries = listed.isValid() ? ::fdopendir(listed.get()) : nullptr;
    if (!entries)
        return names;
    (void)listed.release(); // the stream owns it now
    while (const dirent *entry = ::readdir(entries)) {
        const QString name = QFile::decodeName(entry->d_name);
        struct stat info;
        if (!name.startsWith(QLatin1Char('.')) && name.endsWith(suffix, Qt::CaseInsensitive) &&
            ::fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            names.append(name);
    }
    (void)::closedir(entries);
    std::sort(names.begin(), names.end());
    if (descending)
        std::reverse(names.begin(), names.end());
    return names;
}

bool removeIn(int directory, const QString &name)
{
    return ::unlinkat(directory, QFile::encodeName(name).constData(), 0) == 0;
}

QString numberedName(int number)
{
    return QString::asprintf("%03d", number) + QLatin1String("_error.log");
}

// C0 controls but the tab, DEL, and the C1 controls (0x80-0x9F: NEL ends a
// line for some readers, CSI steers a terminal).
bool escapedInLog(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != u'\t') || (u >= 0x7f && u <= 0x9f);
}

// Strings from a package (names, paths, script output) must not start a log
// line of their own: control characters other than the tab are written as
// \n, \r or \xNN.
QString escapedControls(const QString &text)
{
    if (std::none_of(text.begin(), text.end(), escapedInLog))
        return text;
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            escaped += QLatin1String("\\r");
        else if (escapedInLog(c))
            escaped += QString::asprintf("\\x%02X", unsigned(c.unicode()));
        else
            escaped += c;
    }
    return escaped;
}

// A renamed or replaced log name survives a power cut only once its
// directory has reached the device.
void flushDirectory(int directory, const QString &dir)
{
    if (::fsync(directory) != 0)
        qDebug() << QString(QLatin1String("fsync <") + dir + QLatin1String("> failed"));
}

// A new log replaces whatever holds its name (a link or a second name of
// another file is removed, not written through).
UniqueFd createLog(int directory, const QString &name)
{
    const QByteArray native = QFile::encodeName(name);
    if (::unlinkat(directory, native.constData(), 0) != 0 && errno != ENOENT)
        return UniqueFd(-1);
    return UniqueFd(
        ::openat(directory, native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

bool readAt(int fd, char *to, qint64 size, qint64 offset)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, to, size_t(size), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        size -= n;
        offset += n;
    }
    return true;
}

// The length of the log up to the end of its last whole line (0 when it
// holds none), or -1 when it cannot be read.
qint64 wholeLinesLength(int fd, qint64 size)
{
    constexpr qint64 Block = 64 * 1024;
    qint64 end = size;
    while (end > 1) {
        const qint64 start = std::max<qint64>(0, end - Block);
        QByteArray block(int(end - start), Qt::Uninitialized);
        if (!readAt(fd, block.data(), block.size(), start))
            return -1;
        const qsizetype at = block.lastIndexOf("\r\n");
        if (at >= 0)
            return start + at + 2;
        end = start + 1; // a CR LF across the two blocks is in the next one
        if (start == 0)
            break;
    }
    return 0;
}

// Opens a log to continue: only a regular file with no other name, never
// through a link, and without waiting for a reader (a FIFO). After a power
// cut its length may have reached the device before its last bytes did,
// leaving NUL bytes or part of a line at its end; that tail is cut off, so
// the lines that follow start on a line of their own.
UniqueFd continueLog(int directory, const QString &name, const QString &path)
{
    UniqueFd fd(::openat(directory, QFile::encodeName(name).constData(),
                         O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0)
        return UniqueFd(-1);
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        qDebug() << QString(QLatin1String("Log file <") + path + QLatin1String("> is not a regular file of one name"));
        return UniqueFd(-1);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd(-1);
    const qint64 whole = wholeLinesLength(fd.get(), info.st_size);
    if (whole < 0)
        return UniqueFd(-1);
    if (whole < info.st_size) {
        if (::ftruncate(fd.get(), whole) != 0)
            return UniqueFd(-1);
        qDebug() << QString(QLatin1String("Log file <") + path + QLatin1String("> cut back to its last whole line (") +
                            QString::number(info.st_size - whole) + QLatin1String(" bytes dropped)"));
    }
    return fd;
}

// The local time of a line. localtime_r reads the time zone once per
// process; QDateTime asks for it again (a stat of /etc/localtime) on every
// line, and a run writes a few lines for every file it installs.
QString lineStamp()
{
    const time_t now = ::time(nullptr);
    struct tm local;
    char text[32];
    if (!::localtime_r(&now, &local) || ::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local) == 0)
        return QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"));
    return QString::fromLatin1(text);
}

} // namespace

namespace InstallLog {

bool isPlainFileName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && name != QLatin1String(".") && name != QLatin1String("..");
}

bool open(const QString &name)
{
    LogState &s = state();
    if (!isPlainFileName(name)) {
        qDebug() << QString(QLatin1String("Invalid log file name <") + name + QLatin1Char('>'));
        return false;
    }

    const QString dir = LogDir();
    if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
        qDebug() << QString(QLatin1String("mkpath(") + dir + QLatin1String(") failed!"));
        return false;
    }
    UniqueFd directory = openLogDirectory(dir);
    if (!directory.isValid()) {
        qDebug() << QString(QLatin1String("Log directory <") + dir + QLatin1String("> is a link or not a directory"));
        return false;
    }

    QString fileName = name;
    // Unbuffered: each line goes to the file in one write(2), so a crash of
    // the installer never leaves half a line behind.
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered;
    if (name.isEmpty()) {
        const QStringList errorLogs = logFiles(directory.get(), QLatin1String("_error.log"), false);
        if (errorLogs.size() > MaxLogsOfAKind)
            (void)removeIn(directory.get(), errorLogs.first()); // pruned without a message

        const QStringList logs = logFiles(directory.get(), QLatin1String(".log"), true);
        int next = 1;
        if (!logs.isEmpty()) {
            bool ok = false;
            const ushort highest = logs.first().left(3).toUShort(&ok);
            if (!ok) {
                qDebug() << QString(QLatin1String("Cannot extract log progressive number from <") + logs.first() +
                                    QLatin1Char('>'));
                return false;
            }
            next = highest == 999 ? 1 : highest + 1;
        }
        fileName = numberedName(next);
        mode |= QIODevice::Truncate;
    } else {
        mode |= QIODevice::Append;
    }
    const QString path = dir + QLatin1Char('/') + fileName;

    s.currentPath = path;
    if (s.file.isOpen())
        return true;

    s.file.setFileName(path);
    UniqueFd fd = mode & QIODevice::Append ? continueLog(directory.get(), fileName, path)
                                           : createLog(directory.get(), fileName);
    if (!fd.isValid() || !s.file.open(fd.get(), mode, QFileDevice::AutoCloseHandle)) {
        qDebug() << QString(QLatin1String("Open <") + path + QLatin1String("> failed"));
        return false;
    }
    (void)fd.release(); // the file owns it now
    s.openedPath = path;
    s.directory = std::move(directory);
    return true;
}

void writeLine(const QString &text)
{
    LogState &s = state();
    if (!s.file.isOpen() || text.isEmpty())
        return;
    const QString logged = escapedControls(text);
    const QString line = lineStamp() +
                         QLatin1String(" - ") + logged + QLatin1String("\r\n");
    (void)s.file.write(line.toLatin1()); // a lost line is not reported anywhere
    if (s.observer)
        s.observer(s.observerContext, logged); // the line as the log holds it
}

void writeOutcome(bool ok) { writeLine(ok ? QStringLiteral("OK.") : QStringLiteral("FAILED.")); }

void close(int mode)
{
    LogState &s = state();
    if (s.file.isOpen()) {
        // On the device before its name can say "_success.log".
        if (::fsync(s.file.handle()) != 0)
            qDebug() << QString(QLatin1String("fsync <") + s.openedPath + QLatin1String("> failed"));
        s.file.close();
    }
    s.closedPath = s.openedPath;
    // Released in every case: a script run while the log is suspended may
    // remount the update partition.
    UniqueFd directory = std::move(s.directory);
    if (mode == Suspended)
        return;

    const QString dir = LogDir();
    if (!directory.isValid())
        directory = openLogDirectory(dir); // a log never opened is pruned all the same
    if (!directory.isValid())
        return; // nothing to rename; never pruned through a link
    QLatin1String suffix("_error.log");
    if (mode == Succeeded) {
        const QString oldPath = s.openedPath;
        const QString oldName = QFileInfo(oldPath).fileName();
        const QString newName = oldName.left(3) + QLatin1String("_success.log");
        const QString newPath = dir + QLatin1Char('/') + newName;
        // rename(2) replaces a log of the same name (a second first install
        // ends as 001 again); QFile::rename would refuse it.
        const bool renamed = ::renameat(directory.get(), QFile::encodeName(oldName).constData(), directory.get(),
                                        QFile::encodeName(newName).constData()) == 0;
        if (renamed)
            s.closedPath = newPath;
        qDebug() << QString(QLatin1String("rename <") + oldPath + QLatin1String("> to <") + newPath +
                            QLatin1Char('>') + (renamed ? QString() : QStringLiteral(" failed")));
        suffix = QLatin1String("_success.log");
    }

    if (!s.openedPath.isEmpty())
        flushDirectory(directory.get(), dir); // the final name, and a new file's first entry

    const QStringList logs = logFiles(directory.get(), suffix, false);
    if (logs.size() > MaxLogsOfAKind) {
        const bool removed = removeIn(directory.get(), logs.first());
        qDebug() << QString(QLatin1Char('<') + logs.first() +
                            (removed ? QLatin1String("> removed") : QLatin1String("> remove failed")));
    }
}

QString currentPath() { return state().currentPath; }

void setLineObserver(LineObserver observer, void *context)
{
    LogState &s = state();
    s.observer = observer;
    s.observerContext = context;
}

QString closedPath() { return state().closedPath; }

} // namespace InstallLog
