// What reaches a run from outside the command line: the update launcher's
// boot parameter block and the update configuration file.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

using namespace e2e;

namespace {

// Runs the installer in a sandbox with input that does not come from package options: a boot
// parameter block, written by the harness or by vex-pkg-tool, or a configuration file. Each test
// first plants the package, the block and any earlier logs, then runs the installer and compares
// log names, log lines, installed files and the block itself. The planting must come before the
// run, since log numbering and the kept directory time depend on what the installer finds. The
// last test checks when the power-off command is called.
PackageWriter bootPackage()
{
    // The package holds a single chunk, so a run has one file to install and reports every other
    // kind of system chunk as absent.
    PackageWriter writer = packageOfType(1);
    writer.addChunk(MLO_CHUNK, sysFileBody("mlo\n"));
    return writer;
}

// The result is in the local time zone, so the seconds since the epoch that the tests compare
// depend on the zone of the machine, just as local times in a package do.
QDateTime localTime(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

} // namespace

// The launcher names the package and the log it has begun; the run appends
// to that log and gives it its success name.
TEST(HandOverRun, LogNamedInTheBootParameterBlockIsContinued)
{
    E2eSandbox box;
    // The space in the name shows that the path gets through the block and the run in one piece.
    const QString pkg = box.path(QStringLiteral("from launcher.pkg"));
    ASSERT_TRUE(bootPackage().writeTo(pkg));
    Sandbox::writeFile(box.logDir() + QStringLiteral("/004_success.log"), "2024/01/01 09:00:00 - older run\r\n");
    // The log the block names already holds a line. A run that ignored the name would start a log
    // numbered 006 and leave this one with its error name.
    Sandbox::writeFile(box.logDir() + QStringLiteral("/005_error.log"), "2024/01/01 10:00:00 - launcher line\r\n");
    ASSERT_TRUE(box.writeBootParameters(pkg, QStringLiteral("005_error.log"), 0x10));
    // Taken after the block is written and before the run, to compare with what the run leaves
    // behind.
    const QByteArray before = box.bootParameterBytes(64);

    // No arguments: the package path can come only from the block.
    const RunResult result = box.run({});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), (QStringList{QStringLiteral("004_success.log"), QStringLiteral("005_success.log")}));
    // The launcher's line must still come first, which proves that the run appended to the log and
    // did not replace it. Expected lines carry no time stamp: "2024/01/01 10:00:00 - launcher
    // line" is compared as "launcher line".
    QStringList expected{QStringLiteral("launcher line")};
    expected << openingLines(pkg, 2, 0, false)
             << expand({QStringLiteral("OK."), QStringLiteral("Extracting MLO..."),
                        QStringLiteral("    extracting '{emmc}/boot/MLO'"), QStringLiteral("        MLO chunk extracted."),
                        QStringLiteral("OK.")},
                       box);
    // Each of the seven absent kinds adds three lines, 21 in all, in this order. For the first
    // they are "Extracting u-boot...", "    no u-boot chunk found." and "OK.".
    for (const char *name : {"u-boot", "service kernel", "service rootfs", "service app", "service app config",
                             "update launcher app", "update launcher app config"})
        expected << QStringLiteral("Extracting ") + QLatin1String(name) + QStringLiteral("...")
                 << QStringLiteral("    no ") + QLatin1String(name) + QStringLiteral(" chunk found.")
                 << QStringLiteral("OK.");
    expected << QStringLiteral("Update completed sucessfully.");
    expectLines(box.logLines(QStringLiteral("005_success.log")), expected);
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/boot/MLO"))), QStringLiteral("mlo\n"));

    // The marker is cleared; the rest of the block stays as the launcher left it.
    const QByteArray after = box.bootParameterBytes(64);
    // The first 16 bytes must be zero after the run, while bytes 16 to 63 must equal the copy
    // taken before it. Wiping the whole block would fail the second check.
    EXPECT_EQ(after.left(16), QByteArray(16, '\0'));
    EXPECT_EQ(after.mid(16), before.mid(16));
}

// A rig's way in: "vex-pkg-tool handover" writes the block, the installer
// started without options takes the package, the log and the format flag from it.
TEST(HandOverRun, BlockWrittenByTheToolDrivesTheLauncherPath)
{
    E2eSandbox box;
    const QString record = box.path(QStringLiteral("format.txt"));
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    // The format.sh in this package writes its arguments to `record`, which makes visible what the
    // installer passed on from the block.
    PackageWriter w = systemPartRecordingFormat(record);
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/etc.conf"), "x", ext3(0644)));
    ASSERT_TRUE(w.writeTo(pkg));
    Sandbox::writeFile(box.logDir() + QStringLiteral("/005_error.log"), "2024/01/01 10:00:00 - launcher line\r\n");

    QProcess tool;
    // The tool writes to the same device file that the sandboxed installer reads, so the two
    // programs must agree on the layout of the block; the harness's own writer takes no part here.
    setProjectProgram(tool, QStringLiteral("vex-pkg-tool"),
                      {QStringLiteral("handover"), pkg, QStringLiteral("-o"), box.bootParamsDevice(),
                       QStringLiteral("--log-name"), QStringLiteral("005_error.log"), QStringLiteral("--flags"),
                       QStringLiteral("0x1")});
    tool.start();
    ASSERT_TRUE(tool.waitForFinished(120000));
    // Checked before the installer starts, so that a failure of the tool is not reported as one of
    // the installer.
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

    const RunResult result = box.run({});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("005_success.log")});
    const QStringList log = box.logLines(QStringLiteral("005_success.log"));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), QStringLiteral("launcher line"));
    // format.sh joins its arguments with single spaces and echo ends the line, so this text fixes
    // the number, the order and the values of all six.
    EXPECT_EQ(Sandbox::readFile(record), QStringLiteral("1 0 1 0 0 0\n"));
    EXPECT_TRUE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/etc.conf"))));
    EXPECT_EQ(box.bootParameterBytes(16), QByteArray(16, '\0'));
}

// The counterpart of the first test: the block still supplies the package, but with no log name
// the run has to choose one itself.
TEST(HandOverRun, EmptyLogNameInTheBlockStartsTheNextNumberedLog)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(bootPackage().writeTo(pkg));
    // The new number is one above the highest present, whatever the ending of the name: 040 and
    // 041 lead to 042. Both older logs keep their names.
    Sandbox::writeFile(box.logDir() + QStringLiteral("/041_success.log"), "");
    Sandbox::writeFile(box.logDir() + QStringLiteral("/040_error.log"), "");
    ASSERT_TRUE(box.writeBootParameters(pkg, QString(), 0));

    const RunResult result = box.run({});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), (QStringList{QStringLiteral("040_error.log"), QStringLiteral("041_success.log"),
                                           QStringLiteral("042_success.log")}));
    const QStringList log = box.logLines(QStringLiteral("042_success.log"));
    ASSERT_FALSE(log.isEmpty());
    // A log the run starts itself opens with a line of 49 dashes, where a continued one keeps the
    // launcher's line at the top.
    EXPECT_EQ(log.first(), QString(49, QLatin1Char('-')));
}

// "pkg_creation" stamps files and directories with the header's date and time;
// "original" gives files their own and leaves directories alone.
TEST(HandOverRun, DateTimeModeFromTheConfigurationFile)
{
    struct Case {
        const char *text;
        int mode;
        QDateTime file;
        QDateTime dir; // invalid: the directory keeps its earlier time
    };
    // Differs from both the header's date and the file's own, so a time that was kept can be told
    // from one that was set.
    const QDateTime earlier = localTime(2001, 1, 1, 0, 0);
    // The 2021 date is the default that fileBody writes, "01/15/2021" and "08:30", with the month
    // first. The 2020 date is the one expected from the package header.
    for (const Case &c : {Case{"pkg_creation", 1, localTime(2020, 1, 2, 12, 34), localTime(2020, 1, 2, 12, 34)},
                          Case{"original", 2, localTime(2021, 1, 15, 8, 30), QDateTime()}}) {
        SCOPED_TRACE(c.text);
        E2eSandbox box;
        const QString dir = box.emmc(QStringLiteral("/rootfs/leaf"));
        ASSERT_TRUE(QDir().mkpath(dir));
        const utimbuf times{time_t(earlier.toSecsSinceEpoch()), time_t(earlier.toSecsSinceEpoch())};
        // The directory exists with a known old time before the run, so "original" has something
        // to leave alone.
        ASSERT_EQ(::utime(QFile::encodeName(dir).constData(), &times), 0);
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        PackageWriter w = packageOfType(2);
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
        w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/leaf"), ext3(0700)));
        // The file goes next to "leaf", not into it: a new entry inside would change the
        // directory's modification time and spoil the check.
        w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/file.txt"), "f", ext3(0644)));
        ASSERT_TRUE(w.writeTo(pkg));

        const RunResult result = box.run({QStringLiteral("-x"), box.writeConfig(QLatin1String(c.text)),
                                          QStringLiteral("-p"), pkg});
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        const QStringList log = box.logLines(QStringLiteral("001_success.log"));
        EXPECT_TRUE(log.contains(QStringLiteral("Selected date/time mode: ") + QString::number(c.mode) +
                                 QLatin1Char('.')))
            << joined(log);
        EXPECT_EQ(E2eSandbox::modified(box.emmc(QStringLiteral("/rootfs/file.txt"))), c.file.toSecsSinceEpoch());
        // An invalid `dir` stands for "unchanged" and falls back to the time set before the run.
        EXPECT_EQ(E2eSandbox::modified(dir), (c.dir.isValid() ? c.dir : earlier).toSecsSinceEpoch());
        // The mode from the package must be applied in both modes, even where the directory's time
        // is left alone.
        EXPECT_EQ(E2eSandbox::permissions(dir), 0700);
    }
}

// "-s" powers the instrument off after a successful update only.
TEST(HandOverRun, PowerOffFollowsOnlyASuccessfulUpdate)
{
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "success" : "failure");
        E2eSandbox box;
        const QString marker = box.path(QStringLiteral("powered_off"));
        // The script only writes its arguments to the marker file, so the marker exists exactly
        // when the installer has called power_off.
        box.sandbox.addStandIn(QStringLiteral("power_off"), QStringLiteral("#!/bin/sh\necho \"$@\" > ") + marker +
                                                                QLatin1Char('\n'));
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        // The failing case is a type 4 package with a header and no chunks, which must end with
        // exit code 1.
        ASSERT_TRUE((succeeds ? bootPackage() : packageOfType(4)).writeTo(pkg));

        const RunResult result = box.run({QStringLiteral("-s"), QStringLiteral("0"), QStringLiteral("-p"), pkg});
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, succeeds ? 0 : 1);
        EXPECT_EQ(QFileInfo::exists(marker), succeeds);
    }
}
