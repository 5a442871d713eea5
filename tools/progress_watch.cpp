/*
 * Connects to a Unix socket, cuts what it reads into lines of JSON and turns them into a status
 * bar, plain lines or an unchanged copy. runWatchCommand() settles the options and calls watch(),
 * which connects, polls and hands each read to takeRead(); that passes each complete line's object
 * to the View, or in JSON mode prints the line itself. A "done" object decides the exit status,
 * and a stream that stops before it counts as a failure. followProgressStream() sends reads
 * already made through the same takeRead() and View, without a socket.
 */
#include "tools/progress_watch.h"

#include <QByteArrayView>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QTextStream>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "tools/option_parser.h"
#include "tools/terminal_line.h"

namespace {

const char WatchHelp[] =
    "Usage: vex-pkg-tool watch [SOCKET] [--timeout SECONDS] [--json]\n"
    "\n"
    "Follows an update through the progress socket of vex-pkg-install\n"
    "(SOCKET, default $VEX_PROGRESS_SOCKET): a progress bar with the activity,\n"
    "the current step, the rate and the elapsed time. Waits for the installer\n"
    "to start serving. Exit status: 0 the update succeeded, 1 it failed or the\n"
    "installer went away before the end, 2 no connection (or a usage error).\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS   how long to keep trying to connect (default 30)\n"
    "  --json              print the installer's lines as they come, for scripts\n"
    "  -h, --help          this text\n";

// ReadOn is no exit status: takeRead() returns it to say that the update goes on, and its callers
// then keep reading.
enum Status { Success = 0, Failure = 1, NoConnection = 2, ReadOn = -1 };

constexpr int RetryIntervalMs = 100;
constexpr int RedrawIntervalMs = 1000;
// Bounds the memory that a peer which never sends a newline can make takeRead() hold.
constexpr qsizetype MaxLine = 1 << 20;
constexpr int BarWidth = 24;
constexpr qint64 RateWindowMs = 5000;

// Whole seconds, rounded down: 3725999 ms is 3725 s and gives "01:02:05".
QString hms(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

QString mib(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1); }

// A count the stream sends (milliseconds, bytes): whatever the number, one
// that the bar's arithmetic can take. A JSON number may be 1e300 or -1.
qint64 countOf(const QJsonValue &value)
{
    constexpr double Largest = 9007199254740992.0; // 2^53, exact in a double
    const double number = value.toDouble();
    return number > 0 ? qint64(qMin(number, Largest)) : 0;
}

// What the bar shows, built from the stream's objects.
class View
{
public:
    View(QTextStream &out, bool terminal, int width) : out(out), terminal(terminal), line(width) {}

    // Returns false when the object ends the stream (done).
    bool take(const QJsonObject &object)
    {
        const QString event = object.value(QLatin1String("event")).toString();
        lastT = countOf(object.value(QLatin1String("t_ms")));
        // Restarted by every object, whatever its event, because statusLine() adds the time since
        // then to the object's own t_ms.
        sinceLast.start();
        if (event == QLatin1String("activity")) {
            // The activity stays in the output as a line of its own, so the bar has to be wiped
            // first and drawn again below it.
            clearStatus();
            out << object.value(QLatin1String("text")).toString() << '\n';
            drawStatus(false);
        } else if (event == QLatin1String("step")) {
            step = object.value(QLatin1String("text")).toString().trimmed();
            drawStatus(false);
        } else if (event == QLatin1String("progress")) {
            // Text or a missing value counts as 0, and the bounds keep both halves of the bar in
            // statusLine() from getting a negative length.
            percent = qBound(0, object.value(QLatin1String("percent")).toInt(), 100);
            bytes = countOf(object.value(QLatin1String("bytes")));
            total = countOf(object.value(QLatin1String("total")));
            samples.append({lastT, bytes});
            // Drops samples older than five seconds, so that the rate follows the current speed.
            // Two always stay once there are two: after a long pause the rate is still measured,
            // over the whole gap.
            while (samples.size() > 2 && samples.first().first < lastT - RateWindowMs)
                samples.removeFirst();
            drawStatus(true);
        } else if (event == QLatin1String("done")) {
            success = object.value(QLatin1String("result")).toString() == QLatin1String("success");
            clearStatus();
            const QJsonValue log = object.value(QLatin1String("log"));
            out << (success ? "SYSTEM UPDATE COMPLETED" : "SYSTEM UPDATE FAILED") << " after "
                << hms(countOf(object.value(QLatin1String("elapsed_ms")))) << ", log: "
                << (log.isString() ? log.toString() : QStringLiteral("none")) << '\n';
            out.flush();
            return false;
        }
        out.flush();
        return true;
    }

    // The clock moves on between objects.
    void tick()
    {
        // Before the first object there is nothing to show and no clock to continue, so a tick
        // draws nothing.
        if (terminal && sinceLast.isValid()) {
            drawStatus(false);
            out.flush();
        }
    }

    bool succeeded() const { return success; }

private:
    QString statusLine() const
    {
        // Rounded down, so the last cell fills only at 100: 50% gives 12 of 24 cells, 99% gives
        // 23.
        const int filled = percent * BarWidth / 100;
        QString line = QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(BarWidth - filled, QLatin1Char('-')) +
                       QStringLiteral("] %1%").arg(percent, 3);
        line += QStringLiteral("  %1/%2 MiB").arg(mib(bytes), mib(total));
        // Two samples with the same time would divide by zero. From (1000 ms, 0) to (3000 ms,
        // 4194304 bytes) the rate is 4194304 * 1000 / 2000 = 2097152 bytes a second, shown as "2.0
        // MiB/s".
        if (samples.size() >= 2 && samples.last().first > samples.first().first) {
            const double rate = double(samples.last().second - samples.first().second) * 1000.0 /
                                double(samples.last().first - samples.first().first);
            line += QStringLiteral("  %1 MiB/s").arg(mib(qint64(rate)));
        }
        // On a terminal the clock runs on between objects. Elsewhere it is the last t_ms alone, so
        // the same stream always prints the same lines.
        line += QStringLiteral("  ") + hms(lastT + (terminal && sinceLast.isValid() ? sinceLast.elapsed() : 0));
        return line;
    }

    void drawStatus(bool progressed)
    {
        if (terminal) {
            QString text = statusLine();
            if (!step.isEmpty())
                text += QStringLiteral("  ") + step;
            out << line.draw(text);
        } else if (progressed) {
            // Without a terminal each progress object becomes a line of its own; steps and ticks
            // print nothing, or a log would fill with repeated bars.
            out << statusLine() << '\n';
        }
    }

    void clearStatus()
    {
        if (terminal)
            out << line.clear();
    }

    QTextStream &out;
    const bool terminal;
    TerminalLine line;
    QString step;
    int percent = 0;
    qint64 bytes = 0;
    qint64 total = 0;
    qint64 lastT = 0;
    QElapsedTimer sinceLast;
    QList<QPair<qint64, qint64>> samples; // t_ms, bytes
    bool success = false;
};

// Keeps trying until the installer serves the socket or the deadline passes.
UniqueFd connectUntil(const QString &path, QDeadlineTimer deadline, QString &error)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the byte after it must remain the zero
    // that memset() put there. Linux has 108 bytes there, so 107 is the longest path.
    if (native.isEmpty() || size_t(native.size()) >= sizeof(address.sun_path)) {
        error = QStringLiteral("the socket path is empty or too long");
        return UniqueFd(-1);
    }
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    for (;;) {
        // A new socket for each attempt: POSIX leaves the state of one whose connect() failed
        // unspecified.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.isValid()) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return fd;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
            return fd;
        // Kept from the latest attempt, so that after a timeout the caller reports why the last
        // one failed.
        error = QString::fromLocal8Bit(std::strerror(errno));
        // Tested after the attempt, so even a deadline that has already passed gets one try.
        if (deadline.hasExpired())
            return UniqueFd(-1);
        // Sleeps no longer than the time left: with 30 ms to go it waits 30 ms, not 100, and then
        // tries a last time. The minimum of 1 ms keeps the loop from spinning.
        QThread::msleep(qMin<qint64>(RetryIntervalMs, qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool stdoutIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1 && qEnvironmentVariable("TERM") != QLatin1String("dumb");
}

// The lines that one read of the socket completes, taken in order: the exit
// status once a line ends the update (or the stream breaks), else ReadOn.
// `buffer` keeps the unfinished line for the next read.
int takeRead(QByteArrayView bytes, QByteArray &buffer, View &view, bool json, const QString &path,
             QTextStream &out, QTextStream &err)
{
    buffer.append(bytes);
    qsizetype start = 0;
    for (qsizetype end; (end = buffer.indexOf('\n', start)) >= 0; start = end + 1) {
        // Decoded only once the line is complete, so a UTF-8 character split between two reads
        // arrives whole.
        const QByteArray line = buffer.mid(start, end - start);
        // A line that is no JSON object gives an empty one, which has no event and so does not end
        // the stream.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (json) {
            out << QString::fromUtf8(line) << '\n';
            out.flush();
        }
        // In JSON mode the view gets no objects and prints nothing, so the end has to be
        // recognized here.
        const bool more = json ? object.value(QLatin1String("event")).toString() != QLatin1String("done")
                               : view.take(object);
        if (!more) {
            const bool ok = object.value(QLatin1String("result")).toString() == QLatin1String("success");
            return ok ? Success : Failure;
        }
    }
    // Only the unfinished tail stays, so the limit below applies to one line and not to a read
    // that completes many.
    buffer.remove(0, start);
    if (buffer.size() > MaxLine) {
        err << "vex-pkg-tool: " << path << " sends a line longer than " << MaxLine << " bytes\n";
        return Failure;
    }
    return ReadOn;
}

int closedEarly(const QString &path, QTextStream &out, QTextStream &err)
{
    out.flush();
    err << "vex-pkg-tool: the installer closed " << path << " before the update ended\n";
    return Failure;
}

int watch(const QString &path, int timeoutMs, bool json, QTextStream &out, QTextStream &err)
{
    QString error;
    const UniqueFd fd = connectUntil(path, QDeadlineTimer(timeoutMs), error);
    if (!fd.isValid()) {
        err << "vex-pkg-tool: could not connect to " << path << ": " << error << '\n';
        return NoConnection;
    }
    const bool terminal = !json && stdoutIsTerminal();
    View view(out, terminal, terminal ? TerminalLine::widthOf(STDOUT_FILENO) : 80);
    QByteArray buffer;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // Wakes up after a second without data, so that the elapsed time on the bar moves while
        // the installer is silent.
        const int ready = ::poll(&p, 1, RedrawIntervalMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0) {
            view.tick();
            continue;
        }
        char chunk[16384];
        const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed the socket. Since "done" would have returned below, this
        // is an early end, and so is a read error.
        if (n <= 0)
            break;
        const int status = takeRead(QByteArrayView(chunk, n), buffer, view, json, path, out, err);
        if (status != ReadOn)
            return status;
    }
    return closedEarly(path, out, err);
}

} // namespace

int followProgressStream(const QString &path, const QList<QByteArray> &reads, bool json, bool terminal, int width,
                         QTextStream &out, QTextStream &err)
{
    View view(out, terminal && !json, width);
    QByteArray buffer;
    for (qsizetype i = 0; i < reads.size(); ++i) {
        // Stands for the quiet second in which poll() times out in watch(); none comes before the
        // first read.
        if (i > 0)
            view.tick();
        const int status = takeRead(reads.at(i), buffer, view, json, path, out, err);
        if (status != ReadOn)
            return status;
    }
    return closedEarly(path, out, err);
}

int runWatchCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("watch"), WatchHelp);
    options.option("timeout", true).option("json", false);
    if (!options.parse(arguments, out, err))
        return options.status();
    if (options.operands().size() > 1)
        return options.usageError(err, QStringLiteral("watch takes one socket"));
    int timeoutMs = 30000;
    if (options.isSet("timeout")) {
        const QString value = options.value("timeout");
        bool ok = false;
        const double seconds = value.toDouble(&ok);
        if (!ok || seconds < 0 || seconds > 86400.0)
            return options.usageError(err, QStringLiteral("--timeout needs a number of seconds, not '%1'").arg(value));
        // Fractions count: 0.25 gives 250 ms. With 0 there is still one attempt to connect.
        timeoutMs = int(seconds * 1000.0);
    }
    const bool json = options.isSet("json");
    // An operand wins over the environment, even an empty one, which is then refused below.
    const QString path = options.operands().isEmpty() ? qEnvironmentVariable("VEX_PROGRESS_SOCKET") : options.operands().first();
    if (path.isEmpty())
        return options.usageError(err, QStringLiteral("watch needs a SOCKET (or VEX_PROGRESS_SOCKET)"));
    const int status = watch(path, timeoutMs, json, out, err);
    out.flush();
    err.flush();
    return status;
}
