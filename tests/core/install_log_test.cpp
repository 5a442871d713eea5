/*
 * Tests the life of an install log: open picks or accepts a name, writeLine adds timestamped
 * lines, and close ends the log as suspended, failed or succeeded, with the renaming and pruning
 * that go with it. InstallLog keeps its state in static members, so the tests share it, and the
 * fixture closes the log after each one. Every test works in a sandbox with its own log directory
 * and checks the files left there together with the debug messages. The later tests plant links,
 * FIFOs and damaged endings to see that nothing outside the directory is touched.
 */
#include "core/install_log.h"

#include "core/paths.h"
#include "support/log_lines.h"
#include "support/message_capture.h"
#include "support/qt_print.h"
#include "support/sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lists regular files only, sorted by name, so results can be compared with numbered() directly.
QStringList logDirFiles() { return QDir(LogDir()).entryList(QDir::Files, QDir::Name); }

// An ASSERT in a helper leaves only the helper; the calling test records the failure and runs on.
void touch(const QStringList &names, const QByteArray &content = "old\r\n")
{
    for (const QString &name : names)
        ASSERT_TRUE(Sandbox::writeFile(LogDir() + QLatin1Char('/') + name, content));
}

// Both ends are included: numbered(2, 4, "_error.log") gives 002, 003 and 004. The zero padding
// makes name order the same as number order.
QStringList numbered(int from, int to, const char *suffix)
{
    QStringList names;
    for (int i = from; i <= to; ++i)
        names.append(QString::asprintf("%03d", i) + QLatin1String(suffix));
    return names;
}

class InstallLogTest : public ::testing::Test
{
protected:
    // Runs before the sandbox member is destroyed, so no log stays open in a directory that is
    // going away. Suspended is the ending that keeps the file under its name.
    void TearDown() override { InstallLog::close(InstallLog::Suspended); }
    Sandbox sandbox;
};

TEST_F(InstallLogTest, EmptyNameChoosesTheNextNumber)
{
    struct Case {
        QStringList existing;
        QString expected;
    };
    // The next number follows the highest one present, whether that log is an error or a success:
    // 041_success.log leads to 042. After 999 the count wraps to 001, and the old 001_error.log is
    // overwritten.
    const Case cases[] = {
        {{}, QStringLiteral("001_error.log")},
        {{QStringLiteral("041_success.log"), QStringLiteral("040_error.log")}, QStringLiteral("042_error.log")},
        {{QStringLiteral("001_error.log"), QStringLiteral("999_error.log")}, QStringLiteral("001_error.log")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        // Each case needs an empty directory, or the logs of the previous one would raise the
        // number.
        QDir(LogDir()).removeRecursively();
        QDir().mkpath(LogDir());
        touch(c.existing);
        ASSERT_TRUE(InstallLog::open(QString()));
        EXPECT_EQ(InstallLog::currentPath(), LogDir() + QLatin1Char('/') + c.expected);
        InstallLog::writeLine(QStringLiteral("new"));
        InstallLog::close(InstallLog::Suspended);
        // A numbered file is started afresh, even over an old one.
        EXPECT_EQ(logTexts(InstallLog::currentPath()), QStringList{QStringLiteral("new")});
    }
}

TEST_F(InstallLogTest, CreatesAMissingLogDirectory)
{
    // Removes the whole root above the log directory, so open has to make several levels.
    QDir(sandbox.emmc()).removeRecursively();
    ASSERT_TRUE(InstallLog::open(QString()));
    EXPECT_EQ(logDirFiles(), QStringList{QStringLiteral("001_error.log")});
}

TEST_F(InstallLogTest, ReportsALogDirectoryThatCannotBeMade)
{
    ASSERT_TRUE(Sandbox::writeFile(sandbox.path(QStringLiteral("plain")), "x"));
    // The root lies below a regular file, so creating the directory fails whatever rights the test
    // runs with.
    sandbox.setEnv("VEX_EMMC_ROOT", sandbox.path(QStringLiteral("plain/emmc")));
    MessageCapture debug;
    EXPECT_FALSE(InstallLog::open(QString()));
    EXPECT_EQ(debug.messages(),
              QStringList{QLatin1String("\"mkpath(") + LogDir() + QLatin1String(") failed!\"")});
}

TEST_F(InstallLogTest, TwelveErrorLogsLoseTheLowestBeforeNumbering)
{
    // Twelve logs become eleven when 001 is removed, and the new 013 brings them back to twelve.
    touch(numbered(1, 12, "_error.log"));
    ASSERT_TRUE(InstallLog::open(QString()));
    EXPECT_EQ(logDirFiles(), numbered(2, 13, "_error.log"));
}

// Letters sort after digits, so abc.log is the highest name and yields no number. The failed open
// must leave the previous path in place, create nothing and let later lines vanish. The first
// open, with a given name, succeeds because it needs no number.
TEST_F(InstallLogTest, AnUnnumberedHighestNameFailsTheOpen)
{
    touch({QStringLiteral("001_error.log"), QStringLiteral("abc.log")});
    ASSERT_TRUE(InstallLog::open(QStringLiteral("001_error.log")));
    InstallLog::close(InstallLog::Suspended);
    const QString before = InstallLog::currentPath();

    MessageCapture debug;
    EXPECT_FALSE(InstallLog::open(QString()));
    EXPECT_EQ(debug.messages(), QStringList{QStringLiteral("\"Cannot extract log progressive number from <abc.log>\"")});
    EXPECT_EQ(InstallLog::currentPath(), before);
    InstallLog::writeLine(QStringLiteral("lost"));
    EXPECT_EQ(logDirFiles(), (QStringList{QStringLiteral("001_error.log"), QStringLiteral("abc.log")}));
    EXPECT_EQ(Sandbox::readFile(before), QStringLiteral("old\r\n"));
}

TEST_F(InstallLogTest, LinesAreTimestampedLatin1AndEmptyTextsAreDropped)
{
    // Lines written before the open or after the close are dropped without harm; the list below
    // proves that neither reaches the file.
    InstallLog::writeLine(QStringLiteral("before open"));
    ASSERT_TRUE(InstallLog::open(QString()));
    InstallLog::writeLine(QStringLiteral("    first"));
    InstallLog::writeLine(QString());
    InstallLog::writeLine(QString::fromLatin1("caf\xe9"));
    InstallLog::close(InstallLog::Failed);
    InstallLog::writeLine(QStringLiteral("after close"));

    const QString path = LogDir() + QStringLiteral("/001_error.log");
    EXPECT_EQ(logTexts(path), (QStringList{QStringLiteral("    first"), QString::fromLatin1("caf\xe9")}));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Looks at the raw bytes: the accented letter must be the single byte E9, where UTF-8 would
    // have written two, and the line must end in CR LF.
    EXPECT_TRUE(f.readAll().endsWith("caf\xe9\r\n"));
}

TEST_F(InstallLogTest, AGivenNameIsAppendedToAndSuspensionKeepsTheFile)
{
    // logTexts returns the texts without their timestamps, so the existing line compares as plain
    // "launcher".
    touch({QStringLiteral("007_error.log")}, "2020/01/02 03:04:05 - launcher\r\n");
    ASSERT_TRUE(InstallLog::open(QStringLiteral("007_error.log")));
    InstallLog::writeLine(QStringLiteral("one"));
    InstallLog::close(InstallLog::Suspended);
    InstallLog::writeLine(QStringLiteral("lost while suspended"));
    ASSERT_TRUE(InstallLog::open(QStringLiteral("007_error.log")));
    InstallLog::writeLine(QStringLiteral("two"));
    InstallLog::close(InstallLog::Failed);

    EXPECT_EQ(logDirFiles(), QStringList{QStringLiteral("007_error.log")});
    EXPECT_EQ(logTexts(LogDir() + QStringLiteral("/007_error.log")),
              (QStringList{QStringLiteral("launcher"), QStringLiteral("one"), QStringLiteral("two")}));
}

TEST_F(InstallLogTest, SuccessRenamesAndPrunesTheSuccessLogs)
{
    // Ten success logs exist with a gap at 005. Renaming 005_error.log fills it and makes eleven,
    // and pruning removes 001 to leave ten.
    touch(numbered(1, 4, "_success.log") + numbered(6, 11, "_success.log"));
    ASSERT_TRUE(InstallLog::open(QStringLiteral("005_error.log")));
    InstallLog::writeLine(QStringLiteral("done"));

    MessageCapture debug;
    InstallLog::close(InstallLog::Succeeded);
    const QString oldPath = LogDir() + QStringLiteral("/005_error.log");
    const QString newPath = LogDir() + QStringLiteral("/005_success.log");
    EXPECT_EQ(debug.messages(),
              (QStringList{QLatin1String("\"rename <") + oldPath + QLatin1String("> to <") + newPath + QLatin1String(">\""),
                           QStringLiteral("\"<001_success.log> removed\"")}));
    EXPECT_EQ(logDirFiles(), numbered(2, 11, "_success.log"));
    EXPECT_EQ(logTexts(newPath), QStringList{QStringLiteral("done")});
    // currentPath still gives the name used at open, not the one after the rename.
    EXPECT_EQ(InstallLog::currentPath(), oldPath);
}

// A second first install ends as 001 again: its success replaces the first's.
TEST_F(InstallLogTest, SuccessReplacesAnEarlierLogOfTheSameName)
{
    touch({QStringLiteral("001_success.log")}, "2020/01/02 03:04:05 - first install\r\n");
    ASSERT_TRUE(InstallLog::open(QStringLiteral("001_error.log")));
    InstallLog::writeLine(QStringLiteral("second install"));
    MessageCapture debug;
    InstallLog::close(InstallLog::Succeeded);

    const QString newPath = LogDir() + QStringLiteral("/001_success.log");
    // A single message is expected: the replaced log is not reported as removed.
    EXPECT_EQ(debug.messages(), QStringList{QLatin1String("\"rename <") + LogDir() +
                                            QLatin1String("/001_error.log> to <") + newPath + QLatin1String(">\"")});
    EXPECT_EQ(logDirFiles(), QStringList{QStringLiteral("001_success.log")});
    EXPECT_EQ(logTexts(newPath), QStringList{QStringLiteral("second install")});
}

TEST_F(InstallLogTest, FailurePrunesOneErrorLogPerClose)
{
    // Eleven logs and the new 012 make twelve. One close removes just the lowest, so eleven
    // remain.
    touch(numbered(1, 11, "_error.log"));
    ASSERT_TRUE(InstallLog::open(QStringLiteral("012_error.log")));
    MessageCapture debug;
    InstallLog::close(InstallLog::Failed);
    EXPECT_EQ(debug.messages(), QStringList{QStringLiteral("\"<001_error.log> removed\"")});
    EXPECT_EQ(logDirFiles(), numbered(2, 12, "_error.log"));
}

TEST_F(InstallLogTest, NamesThatLeaveTheLogDirectoryAreRefused)
{
    // Each name either contains a slash or denotes a directory, so joined to the log directory it
    // would not name a file directly inside it.
    const QString names[] = {QStringLiteral("../escaped.log"), QStringLiteral("sub/x.log"),
                             QStringLiteral("/abs.log"), QStringLiteral("."), QStringLiteral("..")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(InstallLog::isPlainFileName(name));
        MessageCapture debug;
        EXPECT_FALSE(InstallLog::open(name));
        EXPECT_EQ(debug.messages(), QStringList{QLatin1String("\"Invalid log file name <") + name + QLatin1String(">\"")});
    }
    // An empty name counts as plain, because it asks open to choose a number.
    EXPECT_TRUE(InstallLog::isPlainFileName(QString()));
    EXPECT_TRUE(InstallLog::isPlainFileName(QStringLiteral("001_error.log")));
    EXPECT_TRUE(logDirFiles().isEmpty());
    EXPECT_FALSE(QFile::exists(sandbox.path(QStringLiteral("emmc/update/escaped.log"))));
}

// A string from a package cannot forge a line of its own, in the file or in
// what an observer is given; tabs stay as they are.
TEST_F(InstallLogTest, ControlCharactersAreEscaped)
{
    QStringList observed;
    // The context pointer hands the list to the callback, since a lambda that captures could not
    // become a plain function pointer.
    InstallLog::setLineObserver(
        [](void *context, const QString &text) { static_cast<QStringList *>(context)->append(text); }, &observed);
    ASSERT_TRUE(InstallLog::open(QString()));
    InstallLog::writeLine(QStringLiteral("    installing '/rootfs/x\r\n2024/06/30 14:05:00 - Update completed sucessfully.'"));
    InstallLog::writeLine(QStringLiteral("\t\tbell\a nul") + QChar(0) + QStringLiteral("del\x7f"));
    // Covers the edges of the range 0x80 to 0x9F, whose characters are escaped; 0xA0 just above it
    // must stay as it is.
    InstallLog::writeLine(QStringLiteral("nel") + QChar(0x85) + QStringLiteral("csi") + QChar(0x9b) +
                          QStringLiteral("2J nbsp") + QChar(0xa0) + QChar(0x80) + QChar(0x9f));
    InstallLog::close(InstallLog::Failed);
    // The observer is static state and holds a pointer to the local list, so it must be unset
    // before the list goes out of scope.
    InstallLog::setLineObserver(nullptr, nullptr);
    const QStringList escaped{QStringLiteral("    installing '/rootfs/x\\r\\n2024/06/30 14:05:00 - Update completed "
                                             "sucessfully.'"),
                              QStringLiteral("\t\tbell\\x07 nul\\x00del\\x7F"),
                              QStringLiteral("nel\\x85csi\\x9B2J nbsp") + QChar(0xa0) + QStringLiteral("\\x80\\x9F")};
    EXPECT_EQ(logTexts(LogDir() + QStringLiteral("/001_error.log")), escaped);
    EXPECT_EQ(observed, escaped);
}

// A link planted at the log's name is not written through: a new log takes
// the name (a dangling link is no log file, so the next number is its name),
// a log to append to is refused.
TEST_F(InstallLogTest, PlantedLinksAreNotFollowed)
{
    // victim exists and created does not, so the first link leads to a real file and the second
    // one dangles. Between them they cover a write through a link and the creation of a file
    // through one.
    const QString victim = sandbox.path(QStringLiteral("victim"));
    const QString created = sandbox.path(QStringLiteral("created"));
    ASSERT_TRUE(Sandbox::writeFile(victim, "victim\n"));
    ASSERT_TRUE(QDir().mkpath(LogDir()));
    ASSERT_TRUE(QFile::link(victim, LogDir() + QStringLiteral("/given.log")));
    MessageCapture capture;
    EXPECT_FALSE(InstallLog::open(QStringLiteral("given.log")));
    // given.log would sort as the highest name, and having no number it would make the open with
    // an empty name fail.
    ASSERT_TRUE(QFile::remove(LogDir() + QStringLiteral("/given.log")));

    touch({QStringLiteral("001_success.log")});
    ASSERT_TRUE(QFile::link(created, LogDir() + QStringLiteral("/002_error.log")));
    ASSERT_TRUE(InstallLog::open(QString()));
    InstallLog::writeLine(QStringLiteral("line"));
    InstallLog::close(InstallLog::Succeeded);

    EXPECT_EQ(Sandbox::readFile(victim), QStringLiteral("victim\n"));
    // The link's target must still be absent: the line went into a new file that took the link's
    // place and was then renamed.
    EXPECT_FALSE(QFileInfo::exists(created));
    EXPECT_EQ(logTexts(LogDir() + QStringLiteral("/002_success.log")), QStringList{QStringLiteral("line")});
}

// What a cut leaves at a log's end (NUL bytes where its last block never
// reached the device, part of a line) is cut off before the log is
// continued; whole lines stay, and so does a NUL run between them.
TEST_F(InstallLogTest, AContinuedLogStartsAfterItsLastWholeLine)
{
    // With "a\r\n" in front the file has 65538 bytes. A 64 KiB block read from the end starts at
    // offset 2, the LF, while the CR at offset 1 belongs to the block before it. A search within
    // single blocks would miss this line end.
    const QByteArray blockTail(64 * 1024 - 1, '\0'); // its CR LF lies across two read blocks
    const struct {
        const char *what;
        QByteArray before;
        QByteArray kept;
    } cases[] = {
        {"whole lines", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"a NUL tail", "a\r\n" + QByteArray(162, '\0'), "a\r\n"},
        {"part of a line, then NULs", "a\r\nb - hal" + QByteArray(30, '\0'), "a\r\n"},
        {"part of a line", "a\r\nb - half", "a\r\n"},
        {"a lone CR", "a\r\nb\r", "a\r\n"},
        {"NULs only", QByteArray(4096, '\0'), ""},
        {"a NUL run between whole lines", "a\r\n" + QByteArray(802, '\0') + "b\r\n",
         "a\r\n" + QByteArray(802, '\0') + "b\r\n"},
        {"a tail longer than a read block", "a\r\n" + blockTail, "a\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses one name, and writing it again replaces what the previous case left.
        touch({QStringLiteral("005_error.log")}, c.before);
        ASSERT_TRUE(InstallLog::open(QStringLiteral("005_error.log")));
        InstallLog::writeLine(QStringLiteral("next"));
        InstallLog::close(InstallLog::Suspended);
        const QByteArray after = Sandbox::readBytes(LogDir() + QStringLiteral("/005_error.log"));
        EXPECT_TRUE(after.startsWith(c.kept));
        // The pattern must cover everything after the kept part, so a leftover NUL or half line
        // before the new entry fails the match.
        static const QRegularExpression line(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - next\r\n$"));
        EXPECT_TRUE(line.match(QString::fromLatin1(after.mid(c.kept.size()))).hasMatch())
            << after.mid(c.kept.size()).toStdString();
    }
}

// Whatever is planted at the log's name or at the log directory's, nothing
// waits, nothing outside the log directory is written, renamed or pruned,
// and the refusal says why on standard error.
TEST_F(InstallLogTest, PlantedEntriesAreRefused)
{
    const QString elsewhere = sandbox.path(QStringLiteral("elsewhere"));
    const QString victim = elsewhere + QStringLiteral("/given.log");
    // Rebuilds both directories for one case. A link from the previous case is removed first, as
    // clearing the log directory by its name could otherwise empty the link's target.
    const auto prepare = [&](const char *kind) {
        if (QFileInfo(LogDir()).isSymLink()) {
            ASSERT_TRUE(QFile::remove(LogDir())); // not through it
        }
        QDir(LogDir()).removeRecursively();
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        ASSERT_TRUE(Sandbox::writeFile(victim, "2020/01/02 03:04:05 - someone else's\r\n"));
        // Twelve error logs are enough to set off pruning, so following the link would cost this
        // directory a file and be noticed.
        for (const QString &name : numbered(1, 12, "_error.log"))
            ASSERT_TRUE(Sandbox::writeFile(elsewhere + QLatin1Char('/') + name, "old\r\n"));
        const QByteArray log = QFile::encodeName(LogDir());
        const QByteArray given = log + "/given.log";
        if (QLatin1String(kind) == QLatin1String("link at the directory")) {
            // Only the parent is made, because the link itself has to take the log directory's
            // name.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(LogDir()).path()));
            ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), log.constData()), 0);
            return;
        }
        ASSERT_TRUE(QDir().mkpath(LogDir()));
        // Opening a FIFO for writing normally waits for a reader, so a careless open would hang
        // here. A hard link is the victim file itself under a second name, and appending to it
        // would change the victim.
        if (QLatin1String(kind) == QLatin1String("FIFO"))
            ASSERT_EQ(::mkfifo(given.constData(), 0600), 0);
        else if (QLatin1String(kind) == QLatin1String("hard link"))
            ASSERT_EQ(::link(QFile::encodeName(victim).constData(), given.constData()), 0);
        else
            ASSERT_TRUE(QDir().mkpath(QFile::decodeName(given)));
    };
    const struct {
        const char *kind;
        QString name;
        const char *message;
    } cases[] = {
        {"FIFO", QStringLiteral("given.log"), "is not a regular file of one name"},
        {"hard link", QStringLiteral("given.log"), "is not a regular file of one name"},
        {"directory", QStringLiteral("given.log"), "failed"},
        {"link at the directory", QStringLiteral("given.log"), "is a link or not a directory"},
        {"link at the directory", QString(), "is a link or not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " / " + c.name.toStdString());
        prepare(c.kind);
        MessageCapture debug;
        EXPECT_FALSE(InstallLog::open(c.name));
        // After the refused open, writing and both kinds of close must have no effect, neither a
        // rename nor a pruning.
        InstallLog::writeLine(QStringLiteral("lost"));
        InstallLog::close(InstallLog::Succeeded);
        InstallLog::close(InstallLog::Failed);
        EXPECT_TRUE(debug.messages().join(QLatin1Char('\n')).contains(QLatin1String(c.message)))
            << debug.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(Sandbox::readFile(victim), QStringLiteral("2020/01/02 03:04:05 - someone else's\r\n"));
        EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files, QDir::Name),
                  numbered(1, 12, "_error.log") + QStringList{QStringLiteral("given.log")});
    }
}

// The log directory is the one the log was opened in until the log is
// closed: a link swapped in at its name meanwhile sends neither the rename
// nor the pruning elsewhere.
TEST_F(InstallLogTest, ALogDirectorySwappedForALinkKeepsTheRenameAtHome)
{
    const QString elsewhere = sandbox.path(QStringLiteral("elsewhere"));
    // Twelve success logs would be pruned if close went by the directory's path, which by then
    // leads here.
    for (const QString &name : numbered(1, 12, "_success.log"))
        ASSERT_TRUE(Sandbox::writeFile(elsewhere + QLatin1Char('/') + name, "old\r\n"));
    ASSERT_TRUE(InstallLog::open(QStringLiteral("013_error.log")));
    InstallLog::writeLine(QStringLiteral("done"));
    const QString home = sandbox.path(QStringLiteral("home"));
    // The directory moves while the log is open; the same directory now goes by another name, and
    // the link takes over the old one.
    ASSERT_TRUE(QDir().rename(LogDir(), home));
    ASSERT_TRUE(QFile::link(elsewhere, LogDir()));
    MessageCapture debug;
    InstallLog::close(InstallLog::Succeeded);

    // The rename to 013_success.log has to happen in the moved directory, which shows that close
    // works on the directory opened earlier and does not look up the path again.
    EXPECT_EQ(QDir(home).entryList(QDir::Files), QStringList{QStringLiteral("013_success.log")});
    EXPECT_EQ(logTexts(home + QStringLiteral("/013_success.log")), QStringList{QStringLiteral("done")});
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files, QDir::Name), numbered(1, 12, "_success.log"));
}

} // namespace
