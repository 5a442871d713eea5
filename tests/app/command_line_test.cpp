/*
 * Checks the command line at two levels. The table-driven cases call parseCommandLine in this
 * process through parse and compare the resulting fields. The ProgramRun cases start the real
 * program as a child, with its devices and files redirected into a sandbox by environment
 * variables, and judge it by exit code, standard output and standard error. SetUp prepares that
 * environment, and a test may override a variable before it calls run.
 */
#include "app/command_line.h"

#include "install/parameters_reader.h"
#include "qt_test_application.h"
#include "support/power_off_stand_in.h"
#include "support/project_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Compared with the program's whole standard output, so the final newline counts too.
const char VersionText[] = "app-v1.28.2 pkg-v3.17.7.10\n";
const char HelpText[] =
    "vex-pkg-install v1.28.2\n"
    "Completes upgrade process.\n"
    "Pkg lib v3.17.7.10.\n"
    "\n"
    "Usage: vex-pkg-install [-x <xml_fname>] [-p <pkg_fname>] [-s <timeout>]\n"
    "\n"
    "Files arguments:\n"
    "   -x: xml config file.\n"
    "   -p: pkg file.\n"
    "       If present OCM_RAM will not be read and the following assumed:\n"
    "       * installFlags = 0\n"
    "       * log file name: 001_error.log\n"
    "   -s: time to wait for auto power-off after system update completed (with success).\n"
    "\n"
    "Options description:\n"
    "   -v: displays application version.\n"
    "   -h: displays this help.\n";
const char InvalidTimeout[] = "PowerOff timeout not valid: auto-configured 0 seconds";

// Builds an argv like the one main receives. The program name goes in first, because inserting it
// after the pointers were collected would move the strings they point into. args is a by-value
// copy, which gives the parser writable characters without touching the test table.
CommandLine parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "vex-pkg-install");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // argv[argc] must be null, as in main; args.size() leaves this entry out of the count.
    argv.push_back(nullptr);
    // The scan position is a global that survives the call, so a second case in the same process
    // would otherwise begin where the first one ended.
    optind = 0; // glibc: start a fresh scan
    return parseCommandLine(int(args.size()), argv.data());
}

struct ParseCase {
    const char *name;
    std::vector<std::string> args;
    CommandLine expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

CommandLine expect(const char *xml, const char *pkg, bool configured, int timeout, bool version, bool help)
{
    CommandLine c;
    c.xmlFileName = QLatin1String(xml);
    c.pkgFileName = QLatin1String(pkg);
    c.powerOffConfigured = configured;
    c.powerOffTimeout = timeout;
    c.versionRequested = version;
    c.helpRequested = help;
    return c;
}

// A bad timeout ("abc", "-5") still counts as configured, with 0 seconds, whereas -s without a
// value leaves it unconfigured. In q_ignored, -q takes the following word as its value: "-p" is
// swallowed, so "-x c.xml" is read as an option and the package name stays empty. After "--"
// nothing is an option any more, not even --help.
const ParseCase ParseCases[] = {
    {"none", {}, expect("", "", false, 0, false, false)},
    {"version_and_help", {"-v", "-h"}, expect("", "", false, 0, true, true)},
    {"files", {"-x", "cfg.xml", "-p", "/media/a.pkg"}, expect("cfg.xml", "/media/a.pkg", false, 0, false, false)},
    {"timeout", {"-s", "12"}, expect("", "", true, 12, false, false)},
    {"timeout_letters", {"-s", "abc"}, expect("", "", true, 0, false, false)},
    {"timeout_negative", {"-s", "-5"}, expect("", "", true, 0, false, false)},
    {"timeout_missing_value", {"-p", "a.pkg", "-s"}, expect("", "a.pkg", false, 0, false, false)},
    {"last_option_wins", {"-p", "first.pkg", "-s", "3", "-p", "second.pkg", "-s", "9"},
     expect("", "second.pkg", true, 9, false, false)},
    {"q_ignored", {"-q", "-p", "-x", "c.xml"}, expect("c.xml", "", false, 0, false, false)},
    {"long_help", {"-p", "a.pkg", "--help"}, expect("", "a.pkg", false, 0, false, true)},
    {"long_help_after_end_of_options", {"--", "--help"}, expect("", "", false, 0, false, false)},
    {"strays_and_unknown", {"stray", "-z", "-p", "a.pkg", "other"}, expect("", "a.pkg", false, 0, false, false)},
};

class CommandLineParse : public testing::TestWithParam<ParseCase>
{
};

// Compares field by field, so that a failure names the field that differs.
TEST_P(CommandLineParse, Values)
{
    const CommandLine got = parse(GetParam().args);
    const CommandLine &want = GetParam().expected;
    EXPECT_EQ(got.xmlFileName, want.xmlFileName);
    EXPECT_EQ(got.pkgFileName, want.pkgFileName);
    EXPECT_EQ(got.powerOffConfigured, want.powerOffConfigured);
    EXPECT_EQ(got.powerOffTimeout, want.powerOffTimeout);
    EXPECT_EQ(got.versionRequested, want.versionRequested);
    EXPECT_EQ(got.helpRequested, want.helpRequested);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Options, CommandLineParse, testing::ValuesIn(ParseCases),
                         [](const testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

// The installed program, run to completion: VEX_QUIT_WHEN_DONE ends it after the update.
class ProgramRun : public testing::Test
{
protected:
    // An exitCode of -1 means that the program did not start, ran out of time or crashed. errLines
    // comes from a split at newlines: empty output gives one empty string, not an empty list.
    struct Result {
        int exitCode = -1;
        QByteArray out;
        QStringList errLines;
    };

    // The boot parameter device and the product id file point at names that are not created here,
    // so a run does not depend on what the host machine has. The offscreen platform lets the
    // program run without a display.
    void SetUp() override
    {
        testApplication();
        garbage = sandbox.path(QStringLiteral("garbage.pkg"));
        ASSERT_TRUE(Sandbox::writeFile(garbage, QByteArray("not a package")));
        powerOffRecord = addPowerOffStandIn(sandbox);
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", sandbox.path(QStringLiteral("no-such-mem")));
        sandbox.setEnv("VEX_PRODUCT_ID_FILE", sandbox.path(QStringLiteral("no-such-id")));
        sandbox.setEnv("VEX_QUIT_WHEN_DONE", QStringLiteral("1"));
        sandbox.setEnv("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
    }

    // Allows 30 seconds for the start and two minutes for the run, so a hanging program fails the
    // test instead of blocking it. On a timeout the child is killed and then waited for, so that
    // it is gone before the QProcess is destroyed.
    Result run(const QStringList &args)
    {
        QProcess process;
        setProjectProgram(process, QStringLiteral("vex-pkg-install"), args);
        process.start();
        Result r;
        if (!process.waitForStarted(30000) || !process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            return r;
        }
        // After a crash exitCode() has no meaning, hence the check of the exit status first.
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        r.out = process.readAllStandardOutput();
        r.errLines = QString::fromLocal8Bit(process.readAllStandardError()).split(QLatin1Char('\n'));
        return r;
    }

    // Qt's debug stream prints a QString in double quotes, and the expected lines on standard
    // error carry them.
    static QString quoted(const QString &s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

    Sandbox sandbox;
    QString garbage;
    QString powerOffRecord;
};

TEST_F(ProgramRun, InformationalOutput)
{
    struct Case {
        QStringList args;
        const char *out;
    };
    // The version wins over the help in either order. In the row with -q, "x" is its value and
    // "stray" is passed over.
    const Case cases[] = {
        {{"-v"}, VersionText},
        {{"-v", "-h"}, VersionText},
        {{"-h", "-v"}, VersionText},
        {{"-h"}, HelpText},
        {{"-q", "x", "-h", "stray"}, HelpText},
        {{"--help"}, HelpText},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.errLines, QStringList{QString()}) << c.args.join(' ').toStdString(); // no getopt noise
        EXPECT_EQ(r.out.toStdString(), std::string(c.out)) << c.args.join(' ').toStdString();
    }
}

TEST_F(ProgramRun, FailedUpdateEndsWithStatusOneAndNoPowerOff)
{
    // Two -p options are given to show that the later one is used: garbage must appear in the
    // output and first.pkg must not. Since garbage is no package, the update fails.
    const Result r = run({QStringLiteral("-p"), sandbox.path(QStringLiteral("first.pkg")), QStringLiteral("-s"),
                          QStringLiteral("abc"), QStringLiteral("-q"), QStringLiteral("ignored"),
                          QStringLiteral("-p"), garbage});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(r.errLines.contains(QLatin1String(InvalidTimeout)));
    EXPECT_TRUE(r.errLines.contains(QLatin1String("First SD install:")));
    EXPECT_TRUE(r.errLines.contains(quoted(garbage)));
    EXPECT_FALSE(r.errLines.contains(quoted(sandbox.path(QStringLiteral("first.pkg")))));
    // With -p the log name and the flags are the fixed values that the help text lists, not values
    // from the boot block.
    EXPECT_TRUE(r.errLines.contains(QLatin1String("\"001_error.log\"")));
    EXPECT_TRUE(r.errLines.contains(QLatin1String("\"0\"")));
    EXPECT_FALSE(QFile::exists(powerOffRecord));
}

TEST_F(ProgramRun, TimeoutProblemsAreReportedAndTheProgramGoesOn)
{
    struct Case {
        QStringList args;
        const char *message;
    };
    // PKG is a placeholder that the loop replaces with the path of the garbage file.
    const Case cases[] = {
        {{"-p", "PKG", "-s", "-5"}, InvalidTimeout},
        {{"-p", "PKG", "-s", "5x"}, InvalidTimeout},
        {{"-p", "PKG", "-s"}, "option requires an argument -- 's'"},
    };
    for (const Case &c : cases) {
        QStringList args = c.args;
        args.replaceInStrings(QStringLiteral("PKG"), garbage);
        const Result r = run(args);
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        bool found = false;
        // Only the end of a line is compared, because getopt puts the program name in front of its
        // own message.
        for (const QString &line : r.errLines)
            found = found || line.endsWith(QLatin1String(c.message));
        EXPECT_TRUE(found) << args.join(' ').toStdString() << "\n" << r.errLines.join('\n').toStdString();
        EXPECT_TRUE(r.errLines.contains(quoted(garbage)));
    }
}

TEST_F(ProgramRun, WithoutPackageOptionTheBootParameterBlockIsRead)
{
    const QString device = sandbox.path(QStringLiteral("mem"));
    QFile mem(device);
    ASSERT_TRUE(mem.open(QIODevice::ReadWrite));
    // Sized to reach the end of the mapped block, so that the whole block lies inside the file.
    ASSERT_TRUE(mem.resize(BootParameterBlock::PhysicalAddress + qint64(BootParameterBlock::MappedSize)));
    ASSERT_TRUE(mem.seek(BootParameterBlock::PhysicalAddress));
    // Lays the block out by hand: the 16-byte tag at offset 0, four zero bytes at 16, the
    // little-endian number 3 at 20, and from 24 the package name and the log name, each ended by a
    // NUL. The explicit length 4 is needed because the literal would otherwise end at its first
    // zero byte.
    QByteArray block("UPDATE_2ND_PHASE");
    block += QByteArray(4, '\0');
    block += QByteArray("\x03\x00\x00\x00", 4);
    block += garbage.toLatin1() + '\0' + QByteArray("007_error.log") + '\0';
    ASSERT_EQ(mem.write(block), block.size());
    mem.close();
    // Replaces the absent device that SetUp configured.
    sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", device);

    const Result r = run({});
    EXPECT_EQ(r.exitCode, 1);
    // This line belongs to the runs with -p; here the names and the number 3 must come from the
    // block.
    EXPECT_FALSE(r.errLines.contains(QLatin1String("First SD install:")));
    EXPECT_TRUE(r.errLines.contains(quoted(garbage)));
    EXPECT_TRUE(r.errLines.contains(QLatin1String("\"007_error.log\"")));
    EXPECT_TRUE(r.errLines.contains(QLatin1String("\"3\"")));

    ASSERT_TRUE(mem.open(QIODevice::ReadOnly));
    ASSERT_TRUE(mem.seek(BootParameterBlock::PhysicalAddress));
    // The run must have zeroed the 16-byte tag in the device.
    EXPECT_EQ(mem.read(16), QByteArray(16, '\0'));
}

} // namespace
