/*
 * Runs the watch command inside the test process against a real progress socket and checks its
 * exit status and output: 0 for a successful update, 1 for a failed or broken-off one, 2 when
 * there is nothing to watch or the arguments are wrong. The fixture opens the socket, and most
 * tests publish events before the watcher starts, relying on the socket to hand a late client what
 * went before. The test of a vanishing installer needs a thread, because the watcher has to be
 * connected before the socket closes.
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

// The status starts at -1, which no test expects, so a run that did not set it cannot pass.
struct WatchRun {
    int status = -1;
    QString out;
    QString err;
};

WatchRun watch(const QStringList &arguments)
{
    WatchRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runWatchCommand(arguments, out, err);
    return run;
}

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
        socket.setTotal(2048);
        socket.addBytes(2048);
        socket.publish(event(ProgressEvent::STEP, QStringLiteral("    installing '/rootfs/a'")));
        ProgressEvent done = event(ProgressEvent::DONE);
        done.success = ok;
        done.log = QStringLiteral("/emmc/update/LOG/001_success.log");
        socket.publish(done);
    }

    // The order of these members matters: the path is made from the sandbox, so the sandbox must
    // be declared first. The socket comes last and is therefore destroyed first, while its
    // directory still exists.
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

    // A second socket at its own path keeps the successful update published above out of this run.
    ProgressSocket failing;
    const QString failingPath = sandbox.path(QStringLiteral("failing.sock"));
    ASSERT_TRUE(failing.open(failingPath, error));
    // Neither success nor a log is set, so this also shows the defaults: an outcome counts as
    // failed unless marked otherwise, and a missing log is shown as "none".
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
    // Setting the total and adding the bytes give one progress line between them, which with
    // activity, step and outcome makes four.
    ASSERT_EQ(lines.size(), 4) << run.out.toStdString();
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
    // The watcher blocks until the update ends, so it runs beside the test. Its result may be read
    // only after join().
    std::thread watcher([&] { run = watch({path}); });
    const QDeadlineTimer deadline(30000);
    // Closing before the watcher has connected would test a failed connection instead, which gives
    // 2 rather than 1. The deadline keeps a watcher that does not connect from hanging this loop.
    while (socket.clientCount() == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    socket.close(0);
    watcher.join();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QLatin1String("before the update ended"))) << run.err.toStdString();
}

TEST_F(ProgressWatchTest, NoInstallerOrNoSocketGivesTwo)
{
    const WatchRun absent = watch({sandbox.path(QStringLiteral("absent.sock")), QStringLiteral("--timeout"),
                                   QStringLiteral("0.2")});
    EXPECT_EQ(absent.status, 2);
    EXPECT_TRUE(absent.err.contains(QLatin1String("could not connect"))) << absent.err.toStdString();

    sandbox.setEnv("VEX_PROGRESS_SOCKET", QString());
    EXPECT_EQ(watch({}).status, 2);
    // The socket at this path is open, so the status of 2 comes from the arguments alone: first a
    // timeout that is not a number, then an unknown option.
    EXPECT_EQ(watch({path, QStringLiteral("--timeout"), QStringLiteral("soon")}).status, 2);
    EXPECT_EQ(watch({path, QStringLiteral("--bogus")}).status, 2);
}
