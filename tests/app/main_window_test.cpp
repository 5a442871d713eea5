/*
 * Drives a MainWindow through its slots, called by name via the meta-object system, and reads the
 * results back from child widgets found by object name. The fixture hands the window a garbage
 * package inside a sandbox, so an update that is really launched ends in the failure text. One
 * timer directly under the window serves in turn as start-up delay, one-second clock and power-off
 * countdown; the tests tell these roles apart by interval and single-shot flag. A second timer
 * under the bar holds back repaints. Outcomes that arrive through the event loop are awaited with
 * processEventsUntil().
 */
#include "app/main_window.h"

#include "qt_test_application.h"
#include "support/message_capture.h"
#include "support/power_off_stand_in.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QBitmap>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QRegion>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Runs the event loop until `done` holds; the deadline only keeps a broken build from hanging.
bool processEventsUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(60000);
    // The condition comes first, so one that already holds runs no events. Each pass returns when
    // the queue is empty, or after about 50 ms, so a steady stream of events cannot keep the
    // deadline from being checked.
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Asked once more so that a condition met in the last pass still counts after the deadline;
    // `done` must therefore be repeatable.
    return done();
}

// Compared character for character with the label's text, so a change in the markup fails the
// tests just like a change in the words.
const char CompletedText[] = "<font color=green>SYSTEM UPDATE COMPLETED</font><br><font color=green>Please turn the "
                             "instrument off</font>";
const char FailedText[] =
    "<font color=red>SYSTEM UPDATE FAILED</font><br><font color=red>Please turn the instrument off</font>";

class MainWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A QWidget cannot be built without a QApplication, so this has to come before any test
        // creates the window.
        testApplication();
        powerOffRecord = addPowerOffStandIn(sandbox);
        // Neither name is created in the sandbox, so nothing found on the machine running the
        // tests can take the place of these two files.
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", sandbox.path(QStringLiteral("no-such-mem")));
        sandbox.setEnv("VEX_PRODUCT_ID_FILE", sandbox.path(QStringLiteral("no-such-id")));
        sandbox.setEnv("VEX_QUIT_WHEN_DONE", QString());
        package = sandbox.path(QStringLiteral("garbage.pkg"));
        // This content and the .pkg ending make a launched update fail early: ShowAndStart expects
        // the message "invalid extension" for it.
        ASSERT_TRUE(Sandbox::writeFile(package, QByteArray("not a package")));
    }

    void TearDown() override
    {
        // Destroying the window waits for its install thread, so this happens before the cursor is
        // restored and while the sandbox still exists.
        window.reset();
        // Override cursors form a stack in the application, which outlives the test; each level
        // has to be popped or the next test would start with a hidden pointer.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    }

    // A null `pkg` selects the garbage package. Calling this again replaces the window, so widget
    // pointers taken earlier dangle; the helpers below look their widget up on each call for that
    // reason.
    MainWindow &makeWindow(const QString &pkg = QString())
    {
        window = std::make_unique<MainWindow>(QString(), pkg.isNull() ? package : pkg);
        return *window;
    }

    // Searches the whole tree below the window and gives null if no object has both this name and
    // type T.
    template <typename T> T *child(const char *name) const { return window->findChild<T *>(QLatin1String(name)); }
    QLabel *activity() const { return child<QLabel>("lblActivity"); }
    QProgressBar *bar() const { return child<QProgressBar>("pbUpgrade"); }
    // The null name matches any timer, so the search is limited to direct children; otherwise it
    // could return the bar's hold timer.
    QTimer *timer() const { return window->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly); }
    // The bar's repaint hold, which ends an interval after the bar last repainted.
    QTimer *barHold() const { return bar()->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly); }
    bool barRepaintHeld() const { return barHold() && barHold()->isActive(); }
    // What the end of the interval does, without waiting for it.
    void endBarHold()
    {
        QTimer *hold = barHold();
        ASSERT_TRUE(hold && hold->isActive());
        // Stopped first, so that the real expiry cannot follow the one triggered by hand.
        hold->stop();
        ASSERT_TRUE(QMetaObject::invokeMethod(hold, "timeout"));
    }

    // A slot name that does not exist makes invokeMethod() return false and fails the test. The
    // assertion leaves only this helper, not the calling test.
    void invoke(const char *slot) { ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot)); }
    // `type` must be the meta-type name of A, because QGenericArgument carries just that name and
    // an untyped pointer. `arg` lives until the call returns, which is enough for a direct call in
    // the same thread.
    template <typename A> void invoke(const char *slot, const char *type, A arg)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), slot, QGenericArgument(type, &arg)));
    }
    void complete(bool ok) { invoke("OnInstallInstallCompleted", "bool", ok); }
    void setTotal(qint64 count) { invoke("OnInstallBytesToProcessCalculated", "qint64", count); }
    void progress(qint64 bytes) { invoke("OnInstallProgressed", "qint64", bytes); }

    // Declared before the window and so destroyed after it: members go in reverse order.
    Sandbox sandbox;
    QString package;
    QString powerOffRecord;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, LayoutAndTexts)
{
    MainWindow &w = makeWindow();
    EXPECT_EQ(w.objectName(), QLatin1String("MainWindow"));
    EXPECT_EQ(w.size(), QSize(800, 480));
    EXPECT_EQ(w.windowTitle(), QLatin1String("MainWindow"));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowTitleHint));
    ASSERT_TRUE(w.centralWidget());
    EXPECT_EQ(w.centralWidget()->objectName(), QLatin1String("centralWidget"));

    struct Expected {
        const char *name;
        QRect geometry;
        int pointSize;
        bool bold;
    };
    const Expected widgets[] = {
        {"pbUpgrade", QRect(30, 280, 741, 41), 18, true},  {"lblTitle", QRect(2, 2, 796, 32), 18, true},
        {"lblTime", QRect(410, 400, 240, 41), 18, false},  {"lblTimeValue", QRect(650, 400, 121, 41), 18, false},
        {"lblActivity", QRect(30, 60, 741, 201), 22, false},
    };
    for (const Expected &e : widgets) {
        QWidget *widget = child<QWidget>(e.name);
        ASSERT_TRUE(widget) << e.name;
        // Geometry is relative to the parent, so the rectangles below mean the intended places
        // only under the central widget.
        EXPECT_EQ(widget->parentWidget(), w.centralWidget()) << e.name;
        EXPECT_EQ(widget->geometry(), e.geometry) << e.name;
        EXPECT_EQ(widget->font().pointSize(), e.pointSize) << e.name;
        EXPECT_EQ(widget->font().bold(), e.bold) << e.name;
    }

    QLabel *title = child<QLabel>("lblTitle");
    EXPECT_EQ(title->text(), QLatin1String("System Update"));
    EXPECT_EQ(title->font().family(), QLatin1String("MS Shell Dlg 2"));
    EXPECT_EQ(title->styleSheet(), QLatin1String("background-color: rgb(0, 0, 127);\ncolor: rgb(255, 255, 255);"));
    EXPECT_EQ(title->alignment(), Qt::AlignCenter);
    EXPECT_EQ(child<QLabel>("lblTime")->text(), QLatin1String("Elapsed time:"));
    EXPECT_EQ(child<QLabel>("lblTime")->alignment(), Qt::AlignRight | Qt::AlignVCenter);

    QLabel *time = child<QLabel>("lblTimeValue");
    EXPECT_EQ(time->text(), QLatin1String("00:00:00"));
    EXPECT_TRUE(time->font().kerning());
    EXPECT_EQ(time->textFormat(), Qt::RichText);
    EXPECT_EQ(time->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(time->lineWidth(), 2);

    EXPECT_EQ(activity()->text(), QString());
    EXPECT_EQ(activity()->margin(), 10);
    EXPECT_EQ(activity()->textFormat(), Qt::RichText);
    EXPECT_EQ(activity()->alignment(), Qt::AlignCenter);
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(bar()->format(), QLatin1String("%p%"));

    // A new window has its timer prepared with the 250 ms start-up delay but not running;
    // showAndStart() sets it going.
    ASSERT_TRUE(timer());
    EXPECT_TRUE(timer()->isSingleShot());
    EXPECT_EQ(timer()->interval(), 250);
    EXPECT_FALSE(timer()->isActive());

    // The designer's page only comes back with a language change.
    QEvent languageChange(QEvent::LanguageChange);
    // sendEvent() delivers before it returns, so the text can be checked at once and the event may
    // live on the stack.
    QCoreApplication::sendEvent(&w, &languageChange);
    EXPECT_TRUE(activity()->text().contains(QLatin1String("UPDATING THE OPERATING SYSTEM")));
    EXPECT_TRUE(activity()->text().contains(QLatin1String("#008000")));
    EXPECT_TRUE(activity()->text().contains(QLatin1String("Please do not turn the instrument off")));
}

// Every text the window shows fits its widget with the fonts this machine
// renders with: nothing is cut at 800 x 480. The clock is tried with every
// digit in every place, so a wider digit cannot clip it later in a run.
TEST_F(MainWindowTest, TextsFitTheirWidgets)
{
    MainWindow &w = makeWindow();
    struct Shown {
        const char *name;
        QString text;
    };
    std::vector<Shown> shown{{"lblTitle", QStringLiteral("System Update")},
                             {"lblTime", QStringLiteral("Elapsed time:")},
                             {"lblActivity", QLatin1String(CompletedText)},
                             {"lblActivity", QLatin1String(FailedText)}};
    for (char d = '0'; d <= '9'; ++d)
        shown.push_back({"lblTimeValue", QString(QStringLiteral("dd:dd:dd")).replace(QLatin1Char('d'), QLatin1Char(d))});
    for (const Shown &s : shown) {
        QLabel *label = child<QLabel>(s.name);
        ASSERT_TRUE(label) << s.name;
        label->setText(s.text);
        // The hint is worked out for the text just set and includes the label's margin, so a hint
        // larger than the fixed geometry means clipped text.
        const QSize needed = label->sizeHint();
        EXPECT_LE(needed.width(), label->width()) << s.name << ": " << s.text.toStdString();
        EXPECT_LE(needed.height(), label->height()) << s.name << ": " << s.text.toStdString();
    }
    bar()->setValue(bar()->maximum());
    EXPECT_LE(bar()->sizeHint().height(), bar()->height());

    const QRect label = child<QLabel>("lblTime")->geometry();
    const QRect clock = child<QLabel>("lblTimeValue")->geometry();
    EXPECT_FALSE(label.intersects(clock));
    // QRect::right() is left + width - 1: 410 + 240 - 1 = 649 for the caption. Adding 1 gives 650,
    // the clock's left edge, so the two touch without overlapping.
    EXPECT_EQ(label.right() + 1, clock.left());
    for (const QWidget *widget : w.centralWidget()->findChildren<QWidget *>())
        EXPECT_TRUE(w.rect().contains(widget->geometry())) << widget->objectName().toStdString();
}

TEST_F(MainWindowTest, ActivityLinesAreJoinedAndReplacedAtTheEnd)
{
    makeWindow();
    invoke("OnInstallNewActivity", "QString", QStringLiteral("first"));
    EXPECT_EQ(activity()->text(), QLatin1String("first"));
    invoke("OnInstallNewActivity", "QString", QStringLiteral("second"));
    EXPECT_EQ(activity()->text(), QLatin1String("first<br>second"));

    // Both outcomes are reported to the same window to show that each replaces the whole text
    // instead of adding a line.
    complete(false);
    EXPECT_EQ(activity()->text(), QLatin1String(FailedText));
    complete(true);
    EXPECT_EQ(activity()->text(), QLatin1String(CompletedText));
}

TEST_F(MainWindowTest, BarRangeFollowsTheLastTotal)
{
    struct Case {
        qint64 total;
        int maximum;
        qint64 processed;
        int value;
    };
    // Up to 2000000 the total is the maximum itself; above that the bar keeps 2000000 steps and
    // bytes are scaled down and truncated. With 4000000 a step is 2 bytes, so 3000001 gives
    // 1500000. The last total, 25769803776, does not fit the bar's int range, yet half of it still
    // lands on 1000000.
    const Case cases[] = {
        {0, 0, 0, 0},
        {1000, 1000, 250, 250},
        {2000000, 2000000, 1234567, 1234567},
        {2000001, 2000000, 1000000, 999999}, // 1.0000005 bytes per step
        {4000000, 2000000, 3000001, 1500000},
        {qint64(6) << 32, 2000000, qint64(3) << 32, 1000000},
    };
    for (const Case &c : cases) {
        // A new window for each case, since a repaint hold left by the previous one would delay
        // the value checked here.
        makeWindow();
        setTotal(123456789); // only the last total counts
        setTotal(c.total);
        EXPECT_EQ(bar()->minimum(), 0) << c.total;
        EXPECT_EQ(bar()->maximum(), c.maximum) << c.total;
        progress(c.processed);
        EXPECT_EQ(bar()->value(), c.value) << c.total;
    }
}

TEST_F(MainWindowTest, BarMovesOnlyWhenItsPercentageChanges)
{
    makeWindow();
    setTotal(1000);
    // 5 of 1000 is 0.5 %, which truncates to the 0 % already shown. In the same way 12 and 19 both
    // count as 1 %.
    progress(5);
    EXPECT_EQ(bar()->value(), 0); // still 0 %
    progress(12);
    EXPECT_EQ(bar()->value(), 12);
    progress(19);
    EXPECT_EQ(bar()->value(), 12); // still 1 %
    endBarHold();
    EXPECT_EQ(bar()->value(), 12);
    EXPECT_FALSE(barRepaintHeld()); // nothing new was shown, so nothing is held
    progress(5000); // beyond the total: the bar ignores it, and nothing waits to be shown
    EXPECT_EQ(bar()->value(), 12);
    EXPECT_FALSE(barRepaintHeld());

    // A new percentage right after a repaint waits for the end of the interval.
    progress(20);
    EXPECT_EQ(bar()->value(), 20);
    progress(35);
    progress(1000);
    // 35 (3 %) and 1000 (100 %) both arrived during the hold started by 20. Just the newest is
    // kept, so the bar later jumps from 20 to 1000 without showing 35.
    EXPECT_EQ(bar()->value(), 20);
    EXPECT_EQ(bar()->text(), QLatin1String("2%"));
    endBarHold();
    EXPECT_EQ(bar()->value(), 1000);
    EXPECT_EQ(bar()->text(), QLatin1String("100%"));

    // The real interval ends by itself and shows what was held.
    progress(500);
    // Showing 1000 started another hold, so 500 has to wait although its percentage differs.
    EXPECT_EQ(bar()->value(), 1000);
    ASSERT_TRUE(processEventsUntil([&] { return bar()->value() == 500; }));
}

TEST_F(MainWindowTest, OutcomeShowsTheReportHeldBackLast)
{
    struct Case {
        bool ok;
        qint64 last;
        int shown;
    };
    // In each case 100 is shown and `last` is held. A failure then shows the held report, 700
    // staying 700, while a success fills the bar to 1000 whatever came last.
    const Case cases[] = {
        {false, 700, 700},
        {true, 700, 1000},
        {true, 1000, 1000},
        {false, 1000, 1000},
    };
    for (const Case &c : cases) {
        makeWindow();
        setTotal(1000);
        progress(100);
        progress(c.last);
        ASSERT_EQ(bar()->value(), 100) << c.last; // held back
        complete(c.ok);
        EXPECT_EQ(bar()->value(), c.shown) << c.ok << " " << c.last;
        EXPECT_FALSE(barRepaintHeld());
    }
}

TEST_F(MainWindowTest, SuccessFillsTheBarFailureLeavesIt)
{
    makeWindow();
    setTotal(4000);
    // The first report on a new window is shown at once, so here the outcome finds nothing held
    // back, unlike in the test above.
    progress(1000);
    complete(false);
    EXPECT_EQ(bar()->value(), 1000);

    makeWindow();
    setTotal(4000);
    progress(1000);
    complete(true);
    EXPECT_EQ(bar()->value(), 4000);
    EXPECT_EQ(bar()->text(), QLatin1String("100%"));

    // A zero total stays a busy indicator.
    makeWindow();
    setTotal(0);
    complete(true);
    EXPECT_EQ(bar()->minimum(), 0);
    EXPECT_EQ(bar()->maximum(), 0);
}

TEST_F(MainWindowTest, ClockCountsExpiriesAndStopsAtCompletion)
{
    makeWindow();
    complete(false); // before the first tick
    EXPECT_EQ(child<QLabel>("lblTimeValue")->text(), QLatin1String("00:00:00"));

    makeWindow();
    invoke("OnInstallTimeout"); // the start-up expiry launches the update
    // The same timer changes from a single 250 ms shot to a repeating one-second tick.
    EXPECT_FALSE(timer()->isSingleShot());
    EXPECT_EQ(timer()->interval(), 1000);
    EXPECT_TRUE(timer()->isActive());
    // The 62 ticks are called directly and no events run in between, so a real expiry cannot add
    // to the count: 62 s reads 00:01:02.
    for (int i = 0; i < 62; ++i)
        invoke("OnInstallTimeout");
    EXPECT_EQ(child<QLabel>("lblTimeValue")->text(), QLatin1String("00:01:02"));

    // The garbage package fails; the clock stops.
    ASSERT_TRUE(processEventsUntil([&] { return activity()->text() == QLatin1String(FailedText); }));
    EXPECT_FALSE(timer()->isActive());
}

TEST_F(MainWindowTest, PowerOffIsArmedOnlyAfterSuccessWithTimeout)
{
    struct Case {
        bool ok;
        bool configured;
        int seconds;
        bool armed;
    };
    // 5 s becomes 5000 ms. 3000000 s would be 3000000000 ms, above INT_MAX (2147483647), so the
    // interval stops at that limit. A failure does not arm the timer even with a timeout of 0, nor
    // does a success without a configured timeout.
    const Case cases[] = {
        {true, true, 5, true},
        {true, true, 3000000, true}, // beyond what the timer's milliseconds hold
        {false, true, 0, false},
        {true, false, 0, false},
    };
    for (const Case &c : cases) {
        makeWindow();
        if (c.configured)
            window->setPowerOffTimeout(c.seconds);
        complete(c.ok);
        EXPECT_EQ(timer()->isActive(), c.armed) << c.ok << c.configured << c.seconds;
        if (c.armed) {
            EXPECT_TRUE(timer()->isSingleShot());
            // Multiplied in 64 bits, because an int product would overflow before qMin() could
            // limit it.
            EXPECT_EQ(timer()->interval(), int(qMin<qint64>(qint64(c.seconds) * 1000, INT_MAX)));
        }
        // Gives a power-off that is already due the chance to run. The armed cases are at least 5
        // s away, and replacing the window destroys their timer.
        QCoreApplication::processEvents();
        EXPECT_FALSE(QFile::exists(powerOffRecord));
    }
}

TEST_F(MainWindowTest, ZeroTimeoutPowersOffOnTheNextPass)
{
    makeWindow();
    window->setPowerOffTimeout(0);
    complete(true);
    ASSERT_TRUE(processEventsUntil([&] { return QFile::exists(powerOffRecord); }));
    EXPECT_EQ(Sandbox::readFile(powerOffRecord), QLatin1String("-f\n"));
    EXPECT_EQ(activity()->text(), QLatin1String(CompletedText));
    EXPECT_FALSE(timer()->isActive());
}

TEST_F(MainWindowTest, ShowAndStartHidesThePointerAndLaunchesWithThePackage)
{
    // A leftover installer copy from an earlier run; launching the update has to remove it.
    const QString staleCopy = sandbox.emmc() + QStringLiteral("/update/vex-pkg-install");
    ASSERT_TRUE(Sandbox::writeFile(staleCopy, QByteArray("old")));
    MessageCapture capture;

    MainWindow &w = makeWindow();
    w.showAndStart();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isFullScreen());
    ASSERT_TRUE(QApplication::overrideCursor());
    const QBitmap cursorBitmap = QApplication::overrideCursor()->bitmap();
    EXPECT_EQ(cursorBitmap.size(), QSize(16, 16));
    // A region made from a bitmap covers its set pixels, so an empty one means that the pointer
    // draws nothing.
    EXPECT_TRUE(QRegion(cursorBitmap).isEmpty());
    EXPECT_TRUE(timer()->isActive());

    // The result is kept and asserted later, so that the window and the capture are wound down
    // even when the wait fails.
    const bool finished = processEventsUntil([&] { return activity()->text() == QLatin1String(FailedText); });
    w.hide();
    window.reset(); // waits for the thread before the handler goes
    capture.stop();
    ASSERT_TRUE(finished);

    EXPECT_FALSE(QFile::exists(staleCopy));
    const QStringList messages = capture.messages();
    const qsizetype first = messages.indexOf(QLatin1String("First SD install:"));
    ASSERT_GE(first, 0) << messages.join('\n').toStdString();
    // Guards the four lookups after `first`, which would otherwise read past the end of the list.
    ASSERT_LT(first + 4, messages.size());
    // The quotes come from QDebug, which puts them around a QString but not around a plain C
    // string such as the heading.
    EXPECT_EQ(messages[first + 1], QLatin1Char('"') + package + QLatin1Char('"'));
    EXPECT_EQ(messages[first + 2], QLatin1String("\"001_error.log\""));
    EXPECT_EQ(messages[first + 3], QLatin1String("\"0\""));
    EXPECT_EQ(messages[first + 4], QLatin1String("\"config file: invalid extension\""));
}

TEST_F(MainWindowTest, NullCursorIsABlankFourBitBitmap)
{
    makeWindow(); // registers the resource bundle
    QFile file(QStringLiteral(":/Res/NullCursor"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bmp = file.readAll();
    // In a BMP file the bits-per-pixel field takes bytes 28 and 29, so 30 bytes are the least that
    // hold it.
    ASSERT_GE(bmp.size(), 30);
    EXPECT_EQ(bmp.left(2), QByteArray("BM"));
    EXPECT_EQ(quint8(bmp[28]), 4); // bits per pixel
    const QBitmap bitmap(QStringLiteral(":/Res/NullCursor"));
    EXPECT_EQ(bitmap.size(), QSize(16, 16));
    EXPECT_TRUE(QRegion(bitmap).isEmpty());
}

} // namespace
