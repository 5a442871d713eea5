#include "core/install_log.h"

#include "core/fresh_file.h"
#include "core/paths.h"
#include "core/unique_fd.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct LogState {
    QFile file;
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

QStringList logFiles(const QString &pattern, QDir::SortFlags order)
{
    return QDir(LogDir()).entryList(QStringList{pattern}, QDir::Files, order);
}

QString numberedName(int number)
{
    return QString::asprintf("%03d", number) + QLatin1String("_error.log");
}

bool escapedInLog(QChar c)
{
    return (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f;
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
void flushDirectory(const QString &dir)
{
    const UniqueFd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid() || ::fsync(fd.get()) != 0)
        qDebug() << QString(QLatin1String("fsync <") + dir + QLatin1String("> failed"));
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

    QString path;
    // Unbuffered: each line goes to the file in one write(2), so a crash of
    // the installer never leaves half a line behind.
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered;
    if (name.isEmpty()) {
        const QStringList errorLogs = logFiles(QStringLiteral("*_error.log"), QDir::Name);
        if (errorLogs.size() > MaxLogsOfAKind)
            (void)QFile::remove(dir + QLatin1Char('/') + errorLogs.first()); // pruned without a message

        const QStringList logs = logFiles(QStringLiteral("*.log"), QDir::Name | QDir::Reversed);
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
        path = dir + QLatin1Char('/') + numberedName(next);
        mode |= QIODevice::Truncate;
    } else {
        path = dir + QLatin1Char('/') + name;
        mode |= QIODevice::Append;
    }

    s.currentPath = path;
    if (s.file.isOpen())
        return true;

    s.file.setFileName(path);
    s.openedPath = path;
    // Never through a link planted at the log's name; a new log replaces whatever holds its name.
    UniqueFd fd = mode & QIODevice::Append ? openForAppendNoFollow(path) : createFreshFile(path);
    if (!fd.isValid() || !s.file.open(fd.get(), mode, QFileDevice::AutoCloseHandle)) {
        qDebug() << QString(QLatin1String("Open <") + path + QLatin1String("> failed"));
        return false;
    }
    (void)fd.release(); // the file owns it now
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
    if (mode == Suspended)
        return;

    const QString dir = LogDir();
    QString pattern = QStringLiteral("*_error.log");
    if (mode == Succeeded) {
        const QString oldPath = s.openedPath;
        const QString newPath =
            dir + QLatin1Char('/') + QFileInfo(oldPath).fileName().left(3) + QLatin1String("_success.log");
        // rename(2) replaces a log of the same name (a second first install
        // ends as 001 again); QFile::rename would refuse it.
        const bool renamed =
            ::rename(QFile::encodeName(oldPath).constData(), QFile::encodeName(newPath).constData()) == 0;
        if (renamed)
            s.closedPath = newPath;
        qDebug() << QString(QLatin1String("rename <") + oldPath + QLatin1String("> to <") + newPath +
                            QLatin1Char('>') + (renamed ? QString() : QStringLiteral(" failed")));
        pattern = QStringLiteral("*_success.log");
    }

    if (!s.openedPath.isEmpty())
        flushDirectory(dir); // the final name, and a new file's first entry

    const QStringList logs = logFiles(pattern, QDir::Name);
    if (logs.size() > MaxLogsOfAKind) {
        const bool removed = QFile::remove(dir + QLatin1Char('/') + logs.first());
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
