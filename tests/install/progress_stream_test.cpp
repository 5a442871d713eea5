/*
 * Checks the JSON lines that report an install, without a socket, thread or clock: times are
 * passed in as milliseconds. ProgressEvent turns one event into one line. ProgressStream keeps
 * state between calls: setProgress() records byte counts, takeDueProgress() hands them out once
 * the interval has passed, add() passes other events through and flushes progress ahead of done,
 * and snapshot() rebuilds the state for a newcomer. After done, add() and takeDueProgress() yield
 * nothing more.
 */
#include "install/progress_stream.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

ProgressEvent textEvent(ProgressEvent::Kind kind, qint64 t, const QString &text)
{
    ProgressEvent e;
    e.kind = kind;
    e.tMs = t;
    e.text = text;
    return e;
}

ProgressEvent doneEvent(qint64 t, bool ok, const QString &log = QString())
{
    ProgressEvent e;
    e.kind = ProgressEvent::DONE;
    e.tMs = e.elapsedMs = t;
    e.success = ok;
    e.log = log;
    return e;
}

// Every nonempty line must parse. A broken one fails the test but still adds an empty object, so
// list sizes count lines.
QList<QJsonObject> objects(const QByteArray &lines)
{
    QList<QJsonObject> out;
    for (const QByteArray &line : lines.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.constData();
        out << doc.object();
    }
    return out;
}

} // namespace

TEST(ProgressEvent, EveryKindIsOneJsonObjectOnOneLine)
{
    ProgressEvent progress;
    progress.kind = ProgressEvent::PROGRESS;
    progress.tMs = 70;
    progress.percent = 42;
    // Both counts need more than 32 bits, so a value narrowed on its way to the line would show.
    progress.bytes = 5000000000;
    progress.total = 11904761905;
    // The step case pins the escaping: control characters, including U+009B and U+0085, are
    // written as escapes, while U+00E9 stays as its two UTF-8 bytes. A raw newline would break the
    // framing of one event per line.
    const struct {
        ProgressEvent event;
        const char *line;
    } cases[] = {
        {textEvent(ProgressEvent::ACTIVITY, 3, QStringLiteral("UPDATING")),
         R"({"schema":1,"event":"activity","t_ms":3,"text":"UPDATING"})"},
        {textEvent(ProgressEvent::STEP, 9, QStringLiteral("\t\tq\"b\\s\r\n\x01") + QChar(0x9b) + QChar(0xe9) + QChar(0x85)),
         "{\"schema\":1,\"event\":\"step\",\"t_ms\":9,\"text\":\"\\t\\tq\\\"b\\\\s\\r\\n\\u0001\\u009b\xc3\xa9\\u0085\"}"},
        {progress, R"({"schema":1,"event":"progress","t_ms":70,"percent":42,"bytes":5000000000,"total":11904761905})"},
        {doneEvent(80, true, QStringLiteral("/l/001_success.log")),
         R"({"schema":1,"event":"done","t_ms":80,"result":"success","log":"/l/001_success.log","elapsed_ms":80})"},
        {doneEvent(81, false), R"({"schema":1,"event":"done","t_ms":81,"result":"failure","log":null,"elapsed_ms":81})"},
    };
    for (const auto &c : cases) {
        const QByteArray line = c.event.toJsonLine();
        EXPECT_EQ(line, QByteArray(c.line) + '\n');
        EXPECT_EQ(objects(line).size(), 1);
    }
    EXPECT_EQ(objects(cases[1].event.toJsonLine()).first().value(QLatin1String("text")).toString(),
              cases[1].event.text);
}

TEST(ProgressEvent, PercentStaysWithinTheBarAndReachesHundredOnlyAtTheEnd)
{
    // A zero total gives 0 instead of a division by zero, and results outside the range are
    // clamped. In the last case bytes times 100 overflows 64 bits, and a double would round the
    // quotient up to 1, yet the answer must be 99.
    const struct {
        qint64 bytes, total;
        int percent;
    } cases[] = {{0, 0, 0},     {5, 0, 0},       {0, 100, 0},   {1, 100, 1},
                 {99, 100, 99}, {100, 100, 100}, {150, 100, 100}, {-5, 100, 0},
                 {(qint64(1) << 62) - 1, qint64(1) << 62, 99}};
    for (const auto &c : cases)
        EXPECT_EQ(progressPercent(c.bytes, c.total), c.percent) << c.bytes << "/" << c.total;
}

TEST(ProgressStream, ProgressIsHeldBackToTheIntervalAndFlushedBeforeDone)
{
    ProgressStream stream;
    EXPECT_EQ(stream.msUntilProgressDue(0), -1) << "nothing reported yet";
    stream.setProgress(0, 1000);
    EXPECT_EQ(objects(stream.takeDueProgress(10)).first().value(QLatin1String("percent")).toInt(), 0);

    stream.setProgress(100, 1000);
    EXPECT_TRUE(stream.takeDueProgress(20).isEmpty());
    // The last line went out at 10 and the interval is 50, so at 20 the next is due in 10 + 50 -
    // 20 = 40.
    EXPECT_EQ(stream.msUntilProgressDue(20), 40);
    stream.setProgress(105, 1000); // same percentage: nothing new to say
    stream.setProgress(300, 1000);
    // At 60 the interval is just over. The counts 100 and 105 were replaced while they waited, so
    // one line with 300 goes out.
    const QList<QJsonObject> due = objects(stream.takeDueProgress(60));
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due.first().value(QLatin1String("percent")).toInt(), 30);
    EXPECT_EQ(due.first().value(QLatin1String("bytes")).toInt(), 300);
    EXPECT_EQ(stream.msUntilProgressDue(61), -1);

    stream.setProgress(300, 2000); // a new total is news even at the same bytes
    // 60 + 50 - 70 = 40. The percentage fell from 30 to 15 with the larger total.
    EXPECT_EQ(stream.msUntilProgressDue(70), 40);

    // Done sends what was held back, and a success shows 100 as the window does.
    const QList<QJsonObject> end = objects(stream.add(doneEvent(75, true)));
    ASSERT_EQ(end.size(), 2);
    EXPECT_EQ(end.at(0).value(QLatin1String("event")).toString(), QStringLiteral("progress"));
    EXPECT_EQ(end.at(0).value(QLatin1String("percent")).toInt(), 100);
    EXPECT_EQ(end.at(0).value(QLatin1String("total")).toInt(), 2000);
    EXPECT_EQ(end.at(1).value(QLatin1String("event")).toString(), QStringLiteral("done"));

    // Nothing follows done.
    EXPECT_TRUE(stream.add(textEvent(ProgressEvent::STEP, 90, QStringLiteral("late"))).isEmpty());
    stream.setProgress(2000, 2000);
    EXPECT_TRUE(stream.takeDueProgress(200).isEmpty());
    EXPECT_EQ(stream.msUntilProgressDue(200), -1);
}

TEST(ProgressStream, FailureKeepsThePercentageItReached)
{
    ProgressStream stream;
    stream.setProgress(10, 100);
    (void)stream.takeDueProgress(0);
    const QList<QJsonObject> end = objects(stream.add(doneEvent(5, false)));
    // The 10 percent was sent already and a failure adds no closing 100, so done stands alone.
    ASSERT_EQ(end.size(), 1);
    EXPECT_EQ(end.first().value(QLatin1String("result")).toString(), QStringLiteral("failure"));
}

TEST(ProgressStream, SnapshotTellsALateClientTheStateInTimeOrder)
{
    ProgressStream stream;
    (void)stream.add(textEvent(ProgressEvent::ACTIVITY, 5, QStringLiteral("one")));
    (void)stream.add(textEvent(ProgressEvent::ACTIVITY, 6, QStringLiteral("two")));
    (void)stream.add(textEvent(ProgressEvent::STEP, 7, QStringLiteral("first step")));
    stream.setProgress(50, 100);
    (void)stream.takeDueProgress(8);
    // Stamped earlier on another thread, handed over later: time still only moves forward.
    (void)stream.add(textEvent(ProgressEvent::STEP, 4, QStringLiteral("last step")));

    QList<QJsonObject> state = objects(stream.snapshot());
    QStringList seen;
    qint64 t = 0;
    for (const QJsonObject &o : state) {
        seen << o.value(QLatin1String("event")).toString() + QLatin1Char(':') +
                    (o.contains(QLatin1String("text")) ? o.value(QLatin1String("text")).toString()
                                                       : QString::number(o.value(QLatin1String("percent")).toInt()));
        // The step stamped 4 comes after the progress taken at 8, so its time has to be raised in
        // the output.
        EXPECT_GE(qint64(o.value(QLatin1String("t_ms")).toDouble()), t);
        t = qint64(o.value(QLatin1String("t_ms")).toDouble());
    }
    // Both activities are kept, but of the steps just the latest.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("activity:one"), QStringLiteral("activity:two"),
                                 QStringLiteral("progress:50"), QStringLiteral("step:last step")}));

    (void)stream.add(doneEvent(9, true));
    state = objects(stream.snapshot());
    ASSERT_FALSE(state.isEmpty());
    EXPECT_EQ(state.last().value(QLatin1String("event")).toString(), QStringLiteral("done"));
    // 50 was the last percentage reported; the 100 comes from the successful done.
    EXPECT_EQ(state.at(state.size() - 2).value(QLatin1String("percent")).toInt(), 100);
}
