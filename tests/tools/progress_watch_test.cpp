/*
 * Tests the watch command, which connects to an installer's progress socket and shows its events
 * as text or JSON. One group opens a real socket in the sandbox, publishes events as an installer
 * would and runs the command in the same process. The other feeds fixed byte streams straight to
 * the function that formats them, with the output mode and width as arguments. The result is 0 for
 * a successful update, 1 for a failed or broken-off one and 2 when watching never began.
 */
#include "tools/progress_watch.h"

#include "install/progress_socket.h"
#include "support/sandbox.h"

#include <QDeadlineTimer>
#include <QTextStream>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Status starts at -1, which is none of the results the tests expect, so a run that never finished
// cannot pass for one.
struct WatchRun {
    int status = -1;
    QString out;
    QString err;
};

// Returns only when the command is done. A test that must act on the socket in the meantime has to
// call it from another thread.
WatchRun watch(const QStringList &arguments)
{
    WatchRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runWatchCommand(arguments, out, err);
    return run;
}

// Fields other than kind and text keep their defaults. For DONE that means a failed update without
// a log, which one test below relies on.
ProgressEvent event(ProgressEvent::Kind kind, const QString &text = QString())
{
    ProgressEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

class ProgressWatchTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(socket.open(path, error)) << error.toStdString(); }

    // The update up to its end, with `ok` as the outcome.
    void publishUpdate(bool ok)
    {
        socket.publish(event(ProgressEvent::ACTIVITY, QStringLiteral("UPDATING THE OPERATING SYSTEM")));
        // The total and the bytes added are equal, so the watcher must reach 100%.
        socket.setTotal(2048);
        socket.addBytes(2048);
        socket.publish(event(ProgressEvent::STEP, QStringLiteral("    installing '/rootfs/a'")));
        ProgressEvent done = event(ProgressEvent::DONE);
        done.success = ok;
        done.log = QStringLiteral("/emmc/update/LOG/001_success.log");
        socket.publish(done);
    }

    // The order of these members matters: path is made from sandbox and needs it to exist already.
    // On destruction the socket goes first, while the directory it lies in is still there.
    Sandbox sandbox;
    QString path = sandbox.path(QStringLiteral("progress.sock"));
    QString error;
    ProgressSocket socket;
};

} // namespace

TEST_F(ProgressWatchTest, ExitStatusFollowsTheOutcome)
{
    publishUpdate(true);
    WatchRun run = watch({path});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("UPDATING THE OPERATING SYSTEM\n"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("100%"))) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QLatin1String("SYSTEM UPDATE COMPLETED after 00:00:00, log: "
                                               "/emmc/update/LOG/001_success.log")))
        << run.out.toStdString();

    // A second socket, since the first has already published its end. Its one event is DONE with
    // the defaults, so the watcher must manage without any activity or progress before it.
    ProgressSocket failing;
    const QString failingPath = sandbox.path(QStringLiteral("failing.sock"));
    ASSERT_TRUE(failing.open(failingPath, error));
    ProgressEvent done = event(ProgressEvent::DONE);
    failing.publish(done);
    run = watch({failingPath});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(QLatin1String("SYSTEM UPDATE FAILED after 00:00:00, log: none")))
        << run.out.toStdString();
}

TEST_F(ProgressWatchTest, JsonPassesTheLinesThrough)
{
    publishUpdate(false);
    const WatchRun run = watch({QStringLiteral("--json"), path});
    EXPECT_EQ(run.status, 1);
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Activity, one progress sample, the step and the end. An assert, because the accesses by
    // index below need all four.
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
    // Text and JSON come from the same events, but here the line must be the socket's own, with
    // its schema number and time in place.
    EXPECT_TRUE(lines.at(0).startsWith(QLatin1String("{\"schema\":1,\"event\":\"activity\",\"t_ms\":")));
    // Progress is sampled: it may come before or after the step.
    const QStringList middle = lines.mid(1, 2);
    EXPECT_EQ(middle.filter(QLatin1String("\"event\":\"progress\"")).size(), 1) << run.out.toStdString();
    EXPECT_EQ(middle.filter(QLatin1String("\"text\":\"    installing '/rootfs/a'\"}")).size(), 1);
    EXPECT_TRUE(lines.at(3).contains(QLatin1String("\"result\":\"failure\"")));
}

TEST_F(ProgressWatchTest, AnInstallerThatGoesAwayFirstIsAFailure)
{
    socket.publish(event(ProgressEvent::ACTIVITY, QStringLiteral("UPDATING THE OPERATING SYSTEM")));
    WatchRun run;
    // The watcher blocks until the stream ends, and this test ends the stream by closing the
    // socket. That takes two threads.
    std::thread watcher([&] { run = watch({path}); });
    const QDeadlineTimer deadline(30000);
    // Closing before the watcher is connected would test a failed connection, which gives 2 and
    // not 1. The limit of 30 seconds keeps a watcher that never connects from hanging the test
    // here.
    while (socket.clientCount() == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    socket.close(0);
    // run is written by the other thread and may be read only after this join.
    watcher.join();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QLatin1String("before the update ended"))) << run.err.toStdString();
}

TEST_F(ProgressWatchTest, NoInstallerOrNoSocketGivesTwo)
{
    // Nothing listens at this path. The short timeout, a fifth of a second, bounds how long the
    // command keeps trying.
    const WatchRun absent = watch({sandbox.path(QStringLiteral("absent.sock")), QStringLiteral("--timeout"),
                                   QStringLiteral("0.2")});
    EXPECT_EQ(absent.status, 2);
    EXPECT_TRUE(absent.err.contains(QLatin1String("could not connect"))) << absent.err.toStdString();

    sandbox.setEnv("VEX_PROGRESS_SOCKET", QString());
    // No path is given, and the variable above names no socket either, so there is nothing to
    // connect to. In the two calls after it the socket is open and reachable; their status 2 comes
    // from the arguments alone.
    EXPECT_EQ(watch({}).status, 2);
    EXPECT_EQ(watch({path, QStringLiteral("--timeout"), QStringLiteral("soon")}).status, 2);
    EXPECT_EQ(watch({path, QStringLiteral("--bogus")}).status, 2);
}

// Reads end anywhere in a line: a stream cut at every byte shows what it
// shows in one read, in every output mode.
TEST(FollowProgressStreamTest, ReadsCutAnywhereGiveTheSameOutput)
{
    // The last line follows the end of the update and must not be shown, which proves that reading
    // stops at "done" even if more data is already there.
    const QByteArray stream(
        "{\"schema\":1,\"event\":\"activity\",\"t_ms\":0,\"text\":\"UPDATING THE OPERATING SYSTEM\"}\n"
        "{\"schema\":1,\"event\":\"progress\",\"t_ms\":600,\"percent\":40,\"bytes\":400,\"total\":1000}\n"
        "{\"schema\":1,\"event\":\"step\",\"t_ms\":620,\"text\":\"    installing '/rootfs/a'\"}\n"
        "{\"schema\":1,\"event\":\"done\",\"t_ms\":900,\"result\":\"failure\",\"log\":null,\"elapsed_ms\":900}\n"
        "{\"schema\":1,\"event\":\"activity\",\"t_ms\":950,\"text\":\"after the end\"}\n");
    QList<QByteArray> bytes;
    // One piece per byte is the hardest cut: no piece but the line breaks completes anything, so
    // the function has to keep the unfinished line between reads.
    for (char c : stream)
        bytes.append(QByteArray(1, c));
    for (bool json : {false, true}) {
        QString whole;
        QString cut;
        QString errors;
        QTextStream wholeOut(&whole);
        QTextStream cutOut(&cut);
        QTextStream err(&errors);
        // The stream reports a failure, so both ways of cutting must also return 1. Both runs
        // share one error stream, which has to stay empty.
        EXPECT_EQ(followProgressStream(QStringLiteral("s"), {stream}, json, false, 80, wholeOut, err), 1);
        EXPECT_EQ(followProgressStream(QStringLiteral("s"), bytes, json, false, 80, cutOut, err), 1);
        EXPECT_EQ(cut, whole);
        EXPECT_TRUE(whole.contains(json ? QStringLiteral("\"t_ms\":620") : QStringLiteral("SYSTEM UPDATE FAILED")));
        EXPECT_FALSE(whole.contains(QStringLiteral("after the end")));
        EXPECT_TRUE(errors.isEmpty());
    }
}

// On a terminal the status line is redrawn in place: cut to the width, so
// that a long step cannot wrap and leave a row behind at each redraw.
TEST(FollowProgressStreamTest, OnATerminalTheStatusFitsTheWidth)
{
    const QByteArray stream(
        "{\"event\":\"activity\",\"t_ms\":0,\"text\":\"UPDATING THE OPERATING SYSTEM\"}\n"
        "{\"event\":\"progress\",\"t_ms\":600,\"percent\":40,\"bytes\":400,\"total\":1000}\n"
        "{\"event\":\"step\",\"t_ms\":620,\"text\":\"    installing '/rootfs/a/very/long/path/name'\"}\n"
        "{\"event\":\"done\",\"t_ms\":900,\"result\":\"success\",\"log\":null,\"elapsed_ms\":900}\n");
    QString out;
    QString errors;
    QTextStream outStream(&out);
    QTextStream err(&errors);
    EXPECT_EQ(followProgressStream(QStringLiteral("s"), {stream}, false, true, 40, outStream, err), 0);
    // The bar is drawn empty as soon as the activity is known, before any progress has arrived.
    EXPECT_TRUE(out.startsWith(QStringLiteral("UPDATING THE OPERATING SYSTEM\n\r[---"))) << qPrintable(out);
    // The bar has 24 cells. 40% of them is 9.6, rounded down to 9 filled and 15 empty.
    EXPECT_TRUE(out.contains(QStringLiteral("\r[#########---------------]  40%"))) << qPrintable(out);
    EXPECT_TRUE(out.endsWith(QStringLiteral("\rSYSTEM UPDATE COMPLETED after 00:00:00, log: none\n"))) << qPrintable(out);
    // Each redraw starts with a carriage return, so splitting there gives the single drawings.
    // Pieces with a line break hold finished lines, which may be longer. On 40 columns a drawing
    // gets 39 at most, leaving the last column free.
    for (const QString &drawn : out.split(QLatin1Char('\r'))) {
        if (!drawn.contains(QLatin1Char('\n'))) {
            EXPECT_LE(drawn.size(), 39) << qPrintable(drawn);
        }
    }
}

// Any program may serve the socket: numbers beyond what the bar can show
// give a full or empty bar, not an overflow.
TEST(FollowProgressStreamTest, NumbersOutOfRangeAreHeldToTheBar)
{
    // The first event goes over the top in percent and total and below zero in bytes, the second
    // the other way round. The last has no time of its own and an elapsed time far beyond any
    // clock.
    const QByteArray stream(
        "{\"event\":\"progress\",\"t_ms\":1e300,\"percent\":2147483647,\"bytes\":-5,\"total\":1e30}\n"
        "{\"event\":\"progress\",\"t_ms\":-1e300,\"percent\":-2147483648,\"bytes\":1e300,\"total\":-1}\n"
        "{\"event\":\"done\",\"result\":\"success\",\"elapsed_ms\":1e300}\n");
    QString out;
    QString errors;
    QTextStream outStream(&out);
    QTextStream err(&errors);
    EXPECT_EQ(followProgressStream(QStringLiteral("s"), {stream}, false, false, 80, outStream, err), 0);
    const QStringList lines = out.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3);
    // Negative bytes become 0, and 1e30 is held to 2^53 bytes, which is 8589934592 MiB. Without a
    // terminal each progress event gets a line of its own, so the two can be checked apart.
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("[########################] 100%  0.0/8589934592.0 MiB"))) << qPrintable(out);
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("[------------------------]   0%  8589934592.0/0.0 MiB"))) << qPrintable(out);
    // Only the start is compared: the huge elapsed time must not break the line or the status, but
    // how it is written is left open.
    EXPECT_TRUE(lines.at(2).startsWith(QStringLiteral("SYSTEM UPDATE COMPLETED after "))) << qPrintable(out);
}
