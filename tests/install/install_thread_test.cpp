#include "install/install_thread.h"

#include "core/install_progress_notifier.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

#include <functional>
#include <sys/stat.h>
#include <thread>

namespace {

void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they must be
    // static rather than locals of this function.
    static int argc = 1;
    static char name[] = "test_install";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // lives for the whole test program
}

// The deadline only keeps a broken build from hanging.
bool processEventsUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(60000);
    // The condition is tested before each round, so nothing is processed once it holds. A round
    // takes at most about 50 ms, which bounds how late the deadline is noticed.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

class InstallThreadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ensureApplication();
        idFile = sandbox.path(QStringLiteral("board_product_id"));
        sandbox.setEnv("VEX_PRODUCT_ID_FILE", idFile);
    }

    Sandbox sandbox;
    QString idFile;
};

TEST_F(InstallThreadTest, ProductIdComesFromCatWithoutNewlines)
{
    struct Case {
        bool exists;
        QByteArray content;
        const char *productId;
    };
    const Case cases[] = {
        {true, "5\n", "5"}, {true, "3", "3"},  {true, "1\n2\n", "12"},
        {true, "", ""},     {false, "", ""}, {true, QByteArray("4\0trailing", 10), "4"},
        // Far longer than any id: refused whole, not cut to a prefix.
        {true, QByteArray(5000, '5'), ""},
    };
    for (const Case &c : cases) {
        QFile::remove(idFile);
        if (c.exists) {
            ASSERT_TRUE(Sandbox::writeFile(idFile, c.content));
        }
        InstallThread thread;
        EXPECT_EQ(thread.boardProductId(), QLatin1String(c.productId)) << c.content.toStdString();
    }
}

TEST_F(InstallThreadTest, ProductIdStaysEmptyWhenCatCannotStart)
{
    ASSERT_TRUE(Sandbox::writeFile(idFile, "5\n"));
    // The ID file is present and readable, but cat is no longer on the search path, so the empty
    // result comes from the failed start alone.
    sandbox.setEnv("PATH", sandbox.binDir());
    InstallThread thread;
    EXPECT_EQ(thread.boardProductId(), QString());
}

// Neither a FIFO that nobody writes nor a device that never ends holds up the start.
TEST_F(InstallThreadTest, ProductIdIsOnlyReadFromARegularFile)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(idFile).constData(), 0600), 0);
    for (const QString &path : {idFile, QStringLiteral("/dev/zero")}) {
        sandbox.setEnv("VEX_PRODUCT_ID_FILE", path);
        InstallThread thread;
        EXPECT_EQ(thread.boardProductId(), QString()) << path.toStdString();
    }
}

TEST_F(InstallThreadTest, OnlyProductFiveHasPcmPartitions)
{
    InstallThread thread;
    // Comparing the whole table also catches an added or a missing product.
    const QMap<QString, bool> expected{{"0", false}, {"1", false}, {"2", false},
                                       {"3", false}, {"4", false}, {"5", true}};
    EXPECT_EQ(thread.pcmProductTable(), expected);
}

TEST_F(InstallThreadTest, ByteReportsAreSummedOnTheGuiThread)
{
    InstallThread thread;
    QList<qint64> totals;
    bool onGuiThread = true;
    // With no context object given, the lambda runs in the thread that emits the signal, so it
    // shows where the sum is reported from.
    QObject::connect(&thread, &InstallThread::InstallProgressed, [&](qint64 n) {
        totals.append(n);
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });

    InstallProgressNotifier *notifier = thread.progressNotifier();
    // Plays the part of the installing thread: 100 goes out at once, 50 and 25 are held, and the
    // flush sends them together as 75. The totals are therefore 100 and 175, not four separate
    // steps.
    std::thread worker([notifier] {
        notifier->notifyBytesProcessed(100);
        notifier->notifyBytesProcessed(50); // within the throttle's interval: held back
        notifier->notifyBytesProcessed(25);
        notifier->flush();
    });
    worker.join();
    EXPECT_TRUE(totals.isEmpty()); // queued until the GUI thread runs its events

    ASSERT_TRUE(processEventsUntil([&] { return totals.size() == 2; }));
    EXPECT_EQ(totals, (QList<qint64>{100, 175}));
    EXPECT_TRUE(onGuiThread);

    // A report after a quiet interval goes out at once; a flush with nothing held sends nothing.
    std::this_thread::sleep_for(ProgressThrottle::Interval);
    // 5 << 32 is 21474836480, too large for 32 bits, so this also shows that the sum is kept in 64
    // bits.
    notifier->notifyBytesProcessed(qint64(5) << 32);
    notifier->flush();
    ASSERT_TRUE(processEventsUntil([&] { return totals.size() == 3; }));
    EXPECT_EQ(totals.last(), (qint64(5) << 32) + 175);
    // One more round of events would deliver a stray report from the empty flush.
    QCoreApplication::processEvents();
    EXPECT_EQ(totals.size(), 3);
}

// A long step (an md5sum of seconds) follows the last block's report: what
// was held back goes out without waiting for a report that may not come.
TEST_F(InstallThreadTest, HeldBackBytesGoOutWithoutAFurtherReport)
{
    InstallThread thread;
    QList<qint64> totals;
    QObject::connect(&thread, &InstallThread::InstallProgressed, [&](qint64 n) { totals.append(n); });
    InstallProgressNotifier *notifier = thread.progressNotifier();
    std::thread worker([notifier] {
        notifier->notifyBytesProcessed(100);
        notifier->notifyBytesProcessed(50); // held back, and nothing follows
        notifier->notifyBytesProcessed(25);
    });
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return !totals.isEmpty() && totals.last() == 175; }))
        << totals.size();
    // Again after the held bytes went out: the next hold is sent as well.
    std::thread again([notifier] {
        notifier->notifyBytesProcessed(1);
        notifier->notifyBytesProcessed(2);
    });
    again.join();
    ASSERT_TRUE(processEventsUntil([&] { return totals.last() == 178; })) << totals.last();
}

TEST_F(InstallThreadTest, StartInstallRemovesTheStaleInstallerAndRuns)
{
    // An installer copy left from an earlier update. It must be gone when startInstall returns,
    // before any event is processed.
    const QString staleCopy = sandbox.emmc() + QStringLiteral("/update/vex-pkg-install");
    ASSERT_TRUE(Sandbox::writeFile(staleCopy, "old installer"));
    const QString package = sandbox.path(QStringLiteral("garbage.pkg"));
    ASSERT_TRUE(Sandbox::writeFile(package, "not a package"));

    InstallThread thread;
    QStringList activities;
    QList<bool> results;
    QObject::connect(&thread, &InstallThread::NewActivityStarted, [&](const QString &m) { activities.append(m); });
    QObject::connect(&thread, &InstallThread::Done, [&](bool ok) { results.append(ok); });

    thread.startInstall(true, package, QStringLiteral("001_error.log"), 0, false);
    EXPECT_FALSE(QFile::exists(staleCopy));
    // The thread's end and the Done report can be seen in either order, so both are awaited. A
    // QThread must not be destroyed while it is still running.
    ASSERT_TRUE(processEventsUntil([&] { return thread.isFinished() && !results.isEmpty(); }));
    QCoreApplication::processEvents();

    EXPECT_EQ(results, QList<bool>{false});
    // The package is garbage, so the run fails, but the two opening messages come first. More may
    // follow, hence a minimum.
    ASSERT_GE(activities.size(), 2);
    EXPECT_EQ(activities[0], QLatin1String("UPDATING THE OPERATING SYSTEM"));
    EXPECT_EQ(activities[1], QLatin1String("Please do not turn the instrument off"));
}

} // namespace
