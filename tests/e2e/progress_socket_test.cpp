// Whole updates followed through the progress socket by several clients,
// and by vex-pkg-tool watch.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include "support/progress_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace e2e;

namespace {

// This has to match the log line to the letter, including the blank before the closing quote. The
// first test waits for it in the raw stream and later looks for it among the parsed steps.
const QString PreScriptStep = QStringLiteral("Executing script '/pre.sh '...");

// pre.sh waits until the test opens the gate, so that a client can join
// while the update is under way; enough tar members follow that the stream
// outgrows what a client that never reads can be buffered.
QByteArray gatedPackage(const QString &gate)
{
    QList<TarMember> tree{{"./", {}, 'd'}};
    // Each member adds at least one step to the stream, which is why the late client is later
    // expected to have more than 3000 of them.
    for (int i = 0; i < 3000; ++i)
        tree.append(TarMember("./member-with-a-longish-name-" + QByteArray::number(i), QByteArray::number(i)));
    PackageWriter w = packageOfType(3);
    // The wait is bounded: 600 turns of 0.05 s make about 30 s, after which the script goes on
    // without the gate. A test that fails early therefore does not leave the installer hanging.
    w.addChunk(SCRIPT_CHUNK,
               scriptBody(QStringLiteral("pre.sh"),
                          shellScript("i=0; while [ ! -e '" + gate.toLatin1() +
                                      "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n")));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/readme"), QByteArray(100000, 'r'), ext3(0644)));
    w.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/opt/many.tar.gz"), TarArchive("many", tree).data));
    return w.data();
}

// The lines of one client's stream, sorted by event but each kind still in order of arrival. An
// empty done means that the closing event has not been seen.
struct Stream {
    QStringList activities;
    QStringList steps;
    QList<int> percents;
    QJsonObject done;
};

// Checks what every client may rely on and sorts the lines by kind.
Stream parse(const QList<QByteArray> &lines)
{
    Stream s;
    // Starting at 0 also catches a line without t_ms, since that is read as -1 below.
    qint64 t = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QJsonParseError error{};
        // Text that is not valid JSON gives an empty object, so the checks that follow fail too
        // instead of crashing. They are EXPECTs because ASSERT can only be used in functions that
        // return void.
        const QJsonObject o = QJsonDocument::fromJson(lines.at(i), &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << lines.at(i).constData();
        EXPECT_EQ(o.value(QLatin1String("schema")).toInt(), 1) << lines.at(i).constData();
        const qint64 at = qint64(o.value(QLatin1String("t_ms")).toDouble(-1));
        EXPECT_GE(at, t) << "t_ms goes back at " << lines.at(i).constData();
        t = at;
        const QString event = o.value(QLatin1String("event")).toString();
        // This is checked before the line is sorted, so the done event itself passes, while
        // anything after it, even a second done, fails.
        EXPECT_TRUE(s.done.isEmpty()) << "a line after done: " << lines.at(i).constData();
        if (event == QLatin1String("activity"))
            s.activities << o.value(QLatin1String("text")).toString();
        else if (event == QLatin1String("step"))
            s.steps << o.value(QLatin1String("text")).toString();
        else if (event == QLatin1String("progress"))
            s.percents << o.value(QLatin1String("percent")).toInt(-1);
        else if (event == QLatin1String("done"))
            s.done = o;
        else
            ADD_FAILURE() << "unknown event " << lines.at(i).constData();
    }
    EXPECT_FALSE(s.done.isEmpty()) << "the stream ends without done";
    // Equal neighbours are allowed: 10, 10, 20 passes, 20, 10 does not.
    EXPECT_TRUE(std::is_sorted(s.percents.begin(), s.percents.end()));
    return s;
}

QStringList portable(QStringList lines, const E2eSandbox &box, const QDateTime &from)
{
    // Two runs differ in their times and in their sandbox folders. Times between the start of the
    // run and now are masked, so `from` has to be taken before the installer starts.
    lines = maskNow(lines, from, QDateTime::currentDateTime());
    for (QString &line : lines)
        line.replace(box.sandbox.root(), QStringLiteral("{root}"));
    return lines;
}

} // namespace

TEST(ProgressSocketRun, ClientsFollowAWholeUpdateWithoutChangingIt)
{
    // The same update without a socket, for comparison.
    E2eSandbox plainBox;
    const QString plainGate = plainBox.path(QStringLiteral("gate"));
    // The gate is open before this run begins, so pre.sh ends at once and nobody has to be there
    // to let it through.
    ASSERT_TRUE(Sandbox::writeFile(plainGate, ""));
    ASSERT_TRUE(Sandbox::writeFile(plainBox.path(QStringLiteral("update.pkg")), gatedPackage(plainGate)));
    const QDateTime plainStart = QDateTime::currentDateTime();
    const RunResult plain = plainBox.install(plainBox.path(QStringLiteral("update.pkg")));
    ASSERT_TRUE(plain.finished);
    ASSERT_EQ(plain.exitCode, 0) << plain.err.toStdString();

    E2eSandbox box;
    const QString gate = box.path(QStringLiteral("gate"));
    const QString socketPath = box.path(QStringLiteral("progress.sock"));
    box.sandbox.setEnv("VEX_PROGRESS_SOCKET", socketPath);
    // Other files of the sandbox are named in the log; keep them the same length.
    ASSERT_TRUE(Sandbox::writeFile(box.path(QStringLiteral("update.pkg")), gatedPackage(gate)));
    ProgressClient early;
    ProgressClient stuck; // connects and never reads
    ProgressClient late;
    const QDateTime start = QDateTime::currentDateTime();
    const RunResult result = box.run({QStringLiteral("-p"), box.path(QStringLiteral("update.pkg"))}, [&] {
        ASSERT_TRUE(early.connectTo(socketPath));
        ASSERT_TRUE(stuck.connectTo(socketPath));
        const QDeadlineTimer deadline(60000);
        // This reads until the pre.sh step arrives, the minute is over or reading fails. The
        // search works on the raw JSON because the step has no character that JSON must escape.
        while (!early.lines.join('\n').contains(PreScriptStep.toLatin1()) && !deadline.hasExpired() &&
               early.readSome(100)) {
        }
        // The late client has to be connected before the gate is opened; otherwise the update
        // could run on, or even end, before it joins.
        ASSERT_TRUE(late.connectTo(socketPath));
        ASSERT_TRUE(Sandbox::writeFile(gate, ""));
        // The stuck client is left out on purpose. Its unread data piles up while the other two
        // are served, and the update must still finish.
        ProgressClient::readAllToEnd({&early, &late});
    });
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    EXPECT_EQ(portable(log, box, start), portable(plainBox.logLines(QStringLiteral("001_success.log")), plainBox,
                                                  plainStart));

    const Stream first = parse(early.lines);
    const Stream second = parse(late.lines);
    const QStringList activities{QStringLiteral("UPDATING THE OPERATING SYSTEM"),
                                 QStringLiteral("Please do not turn the instrument off")};
    for (const Stream *s : {&first, &second}) {
        EXPECT_EQ(s->activities, activities);
        ASSERT_FALSE(s->percents.isEmpty());
        EXPECT_EQ(s->percents.last(), 100);
        EXPECT_EQ(s->done.value(QLatin1String("result")).toString(), QStringLiteral("success"));
        EXPECT_EQ(s->done.value(QLatin1String("log")).toString(), box.logDir() + QStringLiteral("/001_success.log"));
        EXPECT_GT(s->done.value(QLatin1String("elapsed_ms")).toDouble(), 0);
        // Each client has the log from where it joined, line for line.
        ASSERT_FALSE(s->steps.isEmpty());
        // The steps must equal the tail of the log: with 3050 log lines and 3010 steps, the client
        // is compared with the lines from index 40 on. A dropped, doubled or reordered step breaks
        // the match.
        EXPECT_EQ(s->steps, log.mid(log.size() - s->steps.size()));
    }
    EXPECT_TRUE(first.steps.contains(PreScriptStep));
    // The first step is skipped because a client joining in mid-run may first be given the step
    // under way, which is pre.sh itself.
    EXPECT_FALSE(second.steps.mid(1).contains(PreScriptStep)) << "joined while pre.sh ran";
    EXPECT_GT(second.steps.size(), 3000) << "and saw the tar members go in";
    EXPECT_FALSE(QFileInfo::exists(socketPath)) << "removed at exit";
}

TEST(ProgressSocketRun, WatchExitsWithTheOutcome)
{
    // The script's exit code decides the outcome after the gate, and both the installer and the
    // watching tool must end with that same code.
    const struct {
        QByteArray afterGate;
        int exitCode;
    } cases[] = {{"exit 0\n", 0}, {"exit 1\n", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exitCode);
        E2eSandbox box;
        const QString socketPath = box.path(QStringLiteral("progress.sock"));
        // The command line of watch names no socket, so the variable has to be set before either
        // program starts.
        box.sandbox.setEnv("VEX_PROGRESS_SOCKET", socketPath);
        const QString gate = box.path(QStringLiteral("gate"));
        PackageWriter w = packageOfType(3);
        w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"),
                                            shellScript("i=0; while [ ! -e '" + gate.toLatin1() +
                                                        "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" +
                                                        c.afterGate)));
        w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
        ASSERT_TRUE(w.writeTo(box.path(QStringLiteral("update.pkg"))));

        // Started first: it waits for the installer to serve the socket.
        QProcess watch;
        setProjectProgram(watch, QStringLiteral("vex-pkg-tool"), {QStringLiteral("watch"), QStringLiteral("--json")});
        watch.start();
        ASSERT_TRUE(watch.waitForStarted());
        // pre.sh holds the update until watch has printed something. Without the gate, this small
        // package could be finished before watch had connected.
        const RunResult result = box.run({QStringLiteral("-p"), box.path(QStringLiteral("update.pkg"))}, [&] {
            (void)watch.waitForReadyRead(60000); // connected: it passes the first lines through
            ASSERT_TRUE(Sandbox::writeFile(gate, ""));
        });
        ASSERT_TRUE(watch.waitForFinished(60000));
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(watch.exitCode(), c.exitCode) << watch.readAllStandardError().constData();
        // The lines that ended the wait above are still buffered and are read here with the rest.
        // trimmed() removes the last newline, which would otherwise give split() an empty line
        // that parse() rejects as JSON.
        const QList<QByteArray> lines = watch.readAllStandardOutput().trimmed().split('\n');
        EXPECT_EQ(parse(lines).done.value(QLatin1String("result")).toString(),
                  c.exitCode == 0 ? QStringLiteral("success") : QStringLiteral("failure"));
    }
}

TEST(ProgressSocketRun, APathThatIsNoSocketIsRefusedAndTheUpdateGoesOn)
{
    E2eSandbox box;
    const QString notSocket = box.path(QStringLiteral("progress.sock"));
    // An ordinary file stands where the socket should go. Its text is compared at the end, to show
    // that it was neither replaced nor removed.
    ASSERT_TRUE(Sandbox::writeFile(notSocket, "mine"));
    box.sandbox.setEnv("VEX_PROGRESS_SOCKET", notSocket);
    PackageWriter w = packageOfType(3);
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), shellScript("exit 0\n")));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    ASSERT_TRUE(w.writeTo(box.path(QStringLiteral("update.pkg"))));

    const RunResult result = box.install(box.path(QStringLiteral("update.pkg")));
    ASSERT_TRUE(result.finished);
    // Progress is an extra: when it cannot be served, the reason goes to the error output and the
    // update still succeeds.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains(QStringLiteral("Progress socket <") + notSocket +
                                    QStringLiteral("> not served: it is not a socket")))
        << result.err.toStdString();
    EXPECT_EQ(Sandbox::readFile(notSocket), QStringLiteral("mine"));
    // The folder comes from the package, so it shows that the installation was really carried out
    // and not just reported as done.
    EXPECT_TRUE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/opt"))));
}
