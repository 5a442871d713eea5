/*
 * Runs ProgressSocket against real Unix sockets in a sandbox directory. Some tests put something
 * at the path first and check what open() takes over, refuses or leaves alone; the others publish
 * events and compare the lines that ProgressClient objects receive. A replacement bind(), armed
 * through two globals, swaps the fresh socket for a link while open() is still running. A
 * connected client is not counted at once, so tests poll clientCount() through waitFor() before
 * they go on to publish.
 */
#include "install/progress_socket.h"

#include "support/progress_client.h"
#include "support/sandbox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Set by a test: right after the socket at plantAt is bound, a link to
// plantTarget takes its name, as someone racing the installer would do.
QByteArray plantAt;
QByteArray plantTarget;

} // namespace

// Stands in for the C library's bind() in this test program, to act between two system calls.
extern "C" int bind(int fd, const struct sockaddr *address, socklen_t length)
{
    // Goes to the kernel directly, because a call to bind() here would come back to this function.
    // After a failure errno is still the one the system call set, since the planting below is
    // skipped.
    const int result = int(::syscall(SYS_bind, fd, address, length));
    // The family is tested before the cast, as sun_path belongs to Unix addresses. The path must
    // match plantAt byte for byte, so sockets bound elsewhere are left alone while a plant is
    // armed.
    if (result == 0 && !plantAt.isEmpty() && address->sa_family == AF_UNIX
        && plantAt == reinterpret_cast<const sockaddr_un *>(address)->sun_path) {
        // symlink() fails on a name already in use, so the link is made beside the socket and
        // renamed over it. The rename replaces the socket in one step, with no moment at which the
        // path is free.
        const QByteArray link = plantAt + ".planted";
        if (::symlink(plantTarget.constData(), link.constData()) == 0)
            (void)::rename(link.constData(), plantAt.constData());
    }
    return result;
}

namespace {

ProgressEvent event(ProgressEvent::Kind kind, const QString &text = QString())
{
    ProgressEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

// A socket file as a killed run leaves it: bound, then closed without removal.
// With `listening`, the descriptor is returned open and listening instead.
int makeSocketFile(const QString &path, bool listening)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return -1;
    // Without listening, or if listen() fails, control falls through to the close. Closing a bound
    // Unix socket does not remove its file, which is what leaves a stale one behind.
    if (listening && ::listen(fd, 1) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Gives the type and permission bits of the path itself: lstat() does not follow a link, so a
// symlink shows as one. An existing file has nonzero type bits, so 0 can stand for nothing there.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

bool waitFor(const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(30000); // only keeps a broken build from hanging
    while (!condition() && !deadline.hasExpired())
        QThread::msleep(5);
    return condition();
}

} // namespace

TEST(ProgressSocket, OpenTakesAFreeOrStalePathAndLeavesEverythingElseAlone)
{
    enum Setup { NOTHING, STALE_SOCKET, SERVED_SOCKET, REGULAR_FILE, DIRECTORY, SYMLINK, TOO_LONG };
    const struct {
        Setup setup;
        bool opens;
        const char *reason;
    } cases[] = {
        {NOTHING, true, ""},
        {STALE_SOCKET, true, ""},
        {SERVED_SOCKET, false, "another program serves it"},
        {REGULAR_FILE, false, "it is not a socket"},
        {DIRECTORY, false, "it is a directory"},
        {SYMLINK, false, "it is not a socket"},
        {TOO_LONG, false, "longer than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.setup));
        Sandbox sandbox;
        QString path = sandbox.path(QStringLiteral("progress.sock"));
        int served = -1;
        switch (c.setup) {
        case NOTHING: break;
        case STALE_SOCKET: ASSERT_EQ(makeSocketFile(path, false), -1); ASSERT_TRUE(S_ISSOCK(modeOf(path))); break;
        // The descriptor stays open through the checks; once closed, the socket would be just
        // another stale file.
        case SERVED_SOCKET: served = makeSocketFile(path, true); ASSERT_GE(served, 0); break;
        case REGULAR_FILE: ASSERT_TRUE(Sandbox::writeFile(path, "keep me")); break;
        case DIRECTORY: ASSERT_TRUE(QDir().mkdir(path)); break;
        // The link dangles, as nothing creates its target, so a check that follows links would
        // take the path for free.
        case SYMLINK: ASSERT_TRUE(QFile::link(sandbox.path(QStringLiteral("elsewhere")), path)); break;
        // 120 characters are more than the 108 bytes of sun_path on Linux. Nothing is created, so
        // modeOf() gives 0 before and after.
        case TOO_LONG: path = sandbox.path(QString(120, QLatin1Char('x'))); break;
        }
        const mode_t before = modeOf(path);

        ProgressSocket socket;
        QString error;
        EXPECT_EQ(socket.open(path, error), c.opens) << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
        if (c.opens) {
            EXPECT_EQ(modeOf(path), mode_t(S_IFSOCK | 0600));
            ProgressClient client;
            EXPECT_TRUE(client.connectTo(path, 1000));
            socket.close(0);
            EXPECT_EQ(modeOf(path), mode_t(0)) << "removed when done";
        } else {
            EXPECT_EQ(modeOf(path), before) << "left as it was";
        }
        if (c.setup == REGULAR_FILE) {
            EXPECT_EQ(Sandbox::readFile(path), QStringLiteral("keep me"));
        }
        if (served >= 0)
            ::close(served);
    }
}

TEST(ProgressSocket, ALinkPlantedAtThePathAfterBindKeepsItsTargetsMode)
{
    Sandbox sandbox;
    const QString victim = sandbox.path(QStringLiteral("someone-elses-file"));
    ASSERT_TRUE(Sandbox::writeFile(victim, "keep my mode"));
    // A chmod() by path follows links, so it would turn this 0644 into 0600 once the link has
    // replaced the socket.
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    const QString path = sandbox.path(QStringLiteral("progress.sock"));
    plantAt = QFile::encodeName(path);
    plantTarget = QFile::encodeName(victim);
    // With mask 0 the kernel takes no permission bits away, so 0600 has to come from
    // ProgressSocket. The mask belongs to the whole process; the checks from here on do not return
    // early, because leaving before it is restored would loosen files made by later tests.
    const mode_t mask = ::umask(0); // the socket is owner-only whatever the umask
    {
        ProgressSocket socket;
        QString error;
        (void)socket.open(path, error); // served or not: the victim is what counts
    }
    plantAt.clear();
    EXPECT_EQ(modeOf(victim), mode_t(S_IFREG | 0644));

    const QString plain = sandbox.path(QStringLiteral("plain.sock"));
    ProgressSocket socket;
    QString error;
    EXPECT_TRUE(socket.open(plain, error)) << error.toStdString();
    EXPECT_EQ(modeOf(plain), mode_t(S_IFSOCK | 0600));
    ::umask(mask);
}

TEST(ProgressSocket, ALateClientGetsTheStateThenTheSameLinesAsAnEarlyOne)
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("progress.sock"));
    ProgressSocket socket;
    QString error;
    ASSERT_TRUE(socket.open(path, error)) << error.toStdString();

    ProgressClient early;
    ASSERT_TRUE(early.connectTo(path));
    ASSERT_TRUE(waitFor([&] { return socket.clientCount() == 1; }));
    socket.publish(event(ProgressEvent::ACTIVITY, QStringLiteral("A")));
    socket.setTotal(1000);
    socket.addBytes(250);
    socket.publish(event(ProgressEvent::STEP, QStringLiteral("s1")));
    socket.publish(event(ProgressEvent::STEP, QStringLiteral("s2")));
    while (early.lines.size() < 4 && early.readSome(1000)) {
    }

    ProgressClient late;
    ASSERT_TRUE(late.connectTo(path));
    ASSERT_TRUE(waitFor([&] { return socket.clientCount() == 2; }));
    socket.publish(event(ProgressEvent::STEP, QStringLiteral("s3")));
    socket.addBytes(750);
    ProgressEvent done = event(ProgressEvent::DONE);
    done.success = true;
    socket.publish(done);
    ProgressClient::readAllToEnd({&early, &late});

    // Progress is sampled, so where it falls between the other lines may vary.
    const auto others = [](const QList<QByteArray> &lines) {
        QList<QByteArray> out;
        for (const QByteArray &l : lines) {
            // The line is cut to start at the event name, and t_ms comes after that, so the
            // comparison covers the timestamps too.
            if (!l.contains("\"event\":\"progress\""))
                out << l.mid(l.indexOf("\"event\""));
        }
        return out;
    };
    const QList<QByteArray> earlyOthers = others(early.lines);
    const QList<QByteArray> lateOthers = others(late.lines);
    ASSERT_EQ(earlyOthers.size(), 5);
    EXPECT_TRUE(earlyOthers.at(1).contains("\"s1\""));
    EXPECT_EQ(lateOthers.at(0), earlyOthers.at(0)) << "the activity";
    // Early has A, s1, s2, s3, done and late has A, s2, s3, done: a newcomer is told the last
    // step, not the earlier ones.
    EXPECT_EQ(lateOthers.mid(1), earlyOthers.mid(2)) << "the last step, then what followed";
    for (const ProgressClient *c : {&early, &late}) {
        ASSERT_GE(c->lines.size(), 3);
        EXPECT_TRUE(c->lines.at(c->lines.size() - 2).contains("\"percent\":100"));
    }
}

TEST(ProgressSocket, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers)
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("progress.sock"));
    ProgressSocket socket;
    QString error;
    ASSERT_TRUE(socket.open(path, error)) << error.toStdString();
    ProgressClient stuck;
    ProgressClient reader;
    ASSERT_TRUE(stuck.connectTo(path));
    ASSERT_TRUE(reader.connectTo(path));
    ASSERT_TRUE(waitFor([&] { return socket.clientCount() == 2; }));

    // More than the kernel and the client buffer hold, published at once.
    const QString text = QStringLiteral("    installing '%1'").arg(QString(200, QLatin1Char('f')));
    // Each text has 217 characters plus its number, so 4000 of them exceed 868,000 bytes for one
    // client. The number makes every line distinct.
    const int count = 4000;
    for (int i = 0; i < count; ++i)
        socket.publish(event(ProgressEvent::STEP, text + QString::number(i)));
    ProgressEvent done = event(ProgressEvent::DONE);
    socket.publish(done);

    // This client starts reading after everything is published, so its backlog has to be kept
    // while the stuck client is given up. No byte counts were reported, hence 4001 lines with no
    // progress among them.
    reader.readToEnd();
    ASSERT_TRUE(reader.sawDone());
    EXPECT_EQ(reader.lines.size(), count + 1);
    EXPECT_TRUE(reader.lines.at(count - 1).endsWith(QString::number(count - 1).toLatin1() + "\"}"));
    EXPECT_TRUE(waitFor([&] { return socket.clientCount() == 1; })) << "the stuck client is dropped";

    // What had already reached the stuck client can still be read after the drop, but it ends
    // before done.
    stuck.readToEnd();
    EXPECT_TRUE(stuck.closed());
    EXPECT_FALSE(stuck.sawDone());
    EXPECT_LT(stuck.lines.size(), count);
}

// A script may print a line of megabytes; a client that reads all along keeps up and gets done.
TEST(ProgressSocket, LongStepTextsAreCutAndDropNoReader)
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("progress.sock"));
    ProgressSocket socket;
    QString error;
    ASSERT_TRUE(socket.open(path, error)) << error.toStdString();
    ProgressClient reader;
    ASSERT_TRUE(reader.connectTo(path));
    ASSERT_TRUE(waitFor([&] { return socket.clientCount() == 1; }));

    const QString atLimit(ProgressEvent::MaxTextLength, QLatin1Char('a'));
    const QString huge = QStringLiteral("    ") + QString(2 * 1024 * 1024, QLatin1Char('b'));
    socket.publish(event(ProgressEvent::STEP, atLimit));
    socket.publish(event(ProgressEvent::STEP, huge));
    socket.publish(event(ProgressEvent::DONE));
    reader.readToEnd();
    ASSERT_TRUE(reader.sawDone());
    ASSERT_EQ(reader.lines.size(), 3);
    EXPECT_TRUE(reader.lines.at(0).contains("\"" + atLimit.toLatin1() + "\"")) << "not cut at the limit";
    const QString cut = QString::fromUtf8(reader.lines.at(1));
    const QString mark = QString::fromUtf8(ProgressEvent::CutMark);
    // The mark counts towards the limit, so a cut text is exactly MaxTextLength long.
    const QString expected = huge.left(ProgressEvent::MaxTextLength - mark.size()) + mark;
    EXPECT_TRUE(cut.endsWith(QStringLiteral("\"text\":\"") + expected + QStringLiteral("\"}")))
        << cut.right(40).toStdString();
}

TEST(ProgressSocket, ClientsThatGoAwayAreForgotten)
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("progress.sock"));
    ProgressSocket socket;
    QString error;
    ASSERT_TRUE(socket.open(path, error)) << error.toStdString();
    {
        ProgressClient gone;
        ASSERT_TRUE(gone.connectTo(path));
        // Without this wait the final check for 0 could pass before the client was ever counted.
        ASSERT_TRUE(waitFor([&] { return socket.clientCount() == 1; }));
    }
    socket.publish(event(ProgressEvent::STEP, QStringLiteral("nobody hears this")));
    EXPECT_TRUE(waitFor([&] { return socket.clientCount() == 0; }));
}
