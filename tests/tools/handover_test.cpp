/*
 * Checks that the handover command writes a parameter block which the installer's own reader,
 * BootParameterBlock, understands. A test runs the tool on a file in the sandbox that takes the
 * place of the memory device, then points VEX_BOOT_PARAMS_DEVICE at that file and reads it back.
 * The refusal tests check the other side: bad arguments and unsuitable output files must end in an
 * error and leave other files untouched.
 */
#include "install/parameters_reader.h"
#include "tool_fixture.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class HandoverTest : public testing::Test
{
protected:
    void SetUp() override
    {
        device = sandbox.path(QStringLiteral("ocm_ram"));
        // Without this, a value set in the surrounding environment could supply an output file,
        // and the case that gives neither -o nor a setting would not fail as expected.
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", QString());
    }

    // What the installer's own reader takes from the file.
    struct Read {
        bool ok = false;
        QString pkg;
        QString log;
        // No case expects -7, so a reader that leaves the flags unset is noticed.
        int flags = -7;
    };
    // Reads the device file through the environment setting and not through a path argument. The
    // setting stays in place afterwards, so a later handover without -o in the same test would
    // write to `device`.
    Read readBack()
    {
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", device);
        Read r;
        BootParameterBlock block;
        r.ok = block.readPhaseParameters(r.pkg, r.log, r.flags);
        return r;
    }

    Sandbox sandbox;
    QString device;
};

// Whatever handover writes, the installer reads back as written.
TEST_F(HandoverTest, InstallerReadsWhatItWrites)
{
    struct Case {
        const char *what;
        QString pkg;
        QStringList options;
        QString log;
        int flags;
    };
    // The longest string the block accepts; RefusesWhatCannotBeHandedOver tries one character
    // more.
    const QString longest(BootParameterBlock::MaxStringLength, QLatin1Char('p'));
    // 0xFFFFFFFF comes back as -1 because the reader returns the 32 bits in a signed int. The
    // order matters as well: the cases share one file, so the empty path after the longest one
    // shows that nothing of the older string remains.
    const Case cases[] = {
        {"defaults", QStringLiteral("/emmc/update/update.pkg"), {}, QString(), 0},
        {"log and format flag", QStringLiteral("/media/sd/first volume.pkg.001"),
         {QStringLiteral("--log-name"), QStringLiteral("005_error.log"), QStringLiteral("--flags"), QStringLiteral("1")},
         QStringLiteral("005_error.log"), 1},
        {"every flag bit", QStringLiteral("u.pkg"), {QStringLiteral("--flags"), QStringLiteral("0xFFFFFFFF")}, QString(), -1},
        {"longest path", longest, {QStringLiteral("--log-name"), QStringLiteral("007_error.log")},
         QStringLiteral("007_error.log"), 0},
        {"empty path", QString(), {}, QString(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runTool(QStringList{QStringLiteral("handover"), c.pkg, QStringLiteral("-o"), device} + c.options);
        ASSERT_EQ(run.status, 0) << str(run.err);
        EXPECT_EQ(run.out, QString());
        // The block lies at the file offset equal to its physical address, as it would in a memory
        // device, so the file must reach from 0 to the end of the mapped range.
        EXPECT_EQ(QFileInfo(device).size(), BootParameterBlock::PhysicalAddress + qint64(BootParameterBlock::MappedSize));
        QFile file(device);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly) && file.seek(BootParameterBlock::PhysicalAddress));
        // The marker is exactly 16 characters long, and the read stops there, before any of the
        // parameters.
        EXPECT_EQ(file.read(16), QByteArray("UPDATE_2ND_PHASE"));
        file.close();

        const Read r = readBack();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pkg, c.pkg);
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.flags, c.flags);
    }
}

TEST_F(HandoverTest, OutputDefaultsToTheDeviceSetting)
{
    // This time the setting is made before the tool runs, and no -o is given, so the tool itself
    // has to take the output from it.
    sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", device);
    const ToolRun run = runTool({QStringLiteral("handover"), QStringLiteral("/emmc/update/u.pkg")});
    ASSERT_EQ(run.status, 0) << str(run.err);
    EXPECT_EQ(readBack().pkg, QStringLiteral("/emmc/update/u.pkg"));
}

// Nothing the installer would read differently is written, and nothing but a regular file.
TEST_F(HandoverTest, RefusesWhatCannotBeHandedOver)
{
    struct Case {
        QStringList arguments;
        int status;
        const char *message;
    };
    const QString dev = device;
    // Arguments that cannot be accepted give status 2; a good call whose output cannot be written
    // gives 1. 0x100000000 is the first value that no longer fits in 32 bits.
    const Case cases[] = {
        {{QStringLiteral("u.pkg"), QStringLiteral("-o"), dev, QStringLiteral("--log-name"), QStringLiteral("../x.log")},
         2, "the log name must be a file name in the log directory, not '../x.log'"},
        {{QString(QStringLiteral("\u00e9.pkg")), QStringLiteral("-o"), dev}, 2,
         "the package path must be ASCII without NUL characters"},
        {{QString(BootParameterBlock::MaxStringLength + 1, QLatin1Char('p')), QStringLiteral("-o"), dev}, 2,
         "the package path is longer than 2048 bytes"},
        {{QStringLiteral("u.pkg"), QStringLiteral("-o"), dev, QStringLiteral("--flags"), QStringLiteral("0x100000000")}, 2,
         "--flags needs a 32-bit number, not '0x100000000'"},
        {{QStringLiteral("u.pkg"), QStringLiteral("-o"), dev, QStringLiteral("--flags"), QStringLiteral("one")}, 2,
         "--flags needs a 32-bit number, not 'one'"},
        {{QStringLiteral("u.pkg")}, 2, "handover needs -o FILE (or VEX_BOOT_PARAMS_DEVICE)"},
        {{QStringLiteral("-o"), dev}, 2, "handover needs the package path"},
        {{QStringLiteral("u.pkg"), QStringLiteral("-o"), QStringLiteral("/dev/null")}, 1,
         "/dev/null is not a regular file; handover only writes stand-ins"},
        {{QStringLiteral("u.pkg"), QStringLiteral("-o"), sandbox.path(QStringLiteral("no/such/dir/mem"))}, 1,
         "cannot write "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(str(c.arguments.join(QLatin1Char(' '))));
        const ToolRun run = runTool(QStringList{QStringLiteral("handover")} + c.arguments);
        EXPECT_EQ(run.status, c.status);
        // Only the beginning is compared, because "cannot write " goes on with details that the
        // table does not spell out.
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("vex-pkg-tool: ") + QLatin1String(c.message))) << str(run.err);
        // No case may create the device file, not even those refused for a single argument after a
        // valid -o.
        EXPECT_FALSE(QFileInfo::exists(device));
    }
}

// What is planted at the output's name is left as it was: a link is not
// followed, another file's second name not written, a FIFO not waited on.
TEST_F(HandoverTest, RefusesWhatIsPlantedAtTheOutputName)
{
    const QString victim = sandbox.path(QStringLiteral("someone-elses"));
    const QByteArray victimBytes("keep me\n");
    // `plant` puts the obstacle at `device` when its case runs, not when the table is built;
    // `message` follows the device path in the expected error.
    const struct {
        const char *what;
        std::function<bool()> plant;
        const char *message;
    } cases[] = {
        {"a link to a file", [&] { return QFile::link(victim, device); },
         " is a symbolic link; handover only writes regular files"},
        {"a dangling link", [&] { return QFile::link(sandbox.path(QStringLiteral("made-elsewhere")), device); },
         " is a symbolic link; handover only writes regular files"},
        {"a hard link", [&] { return ::link(QFile::encodeName(victim).constData(), QFile::encodeName(device).constData()) == 0; },
         " has other names (hard links); handover only writes a file of its own"},
        {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(device).constData(), 0600) == 0; },
         " is not a regular file; handover only writes stand-ins"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The victim is written afresh in each round, so that the hard link has a file to point to
        // and damage in one case does not carry over to the next.
        ASSERT_TRUE(Sandbox::writeFile(victim, victimBytes));
        ASSERT_TRUE(c.plant());
        const ToolRun run = runTool({QStringLiteral("handover"), QStringLiteral("u.pkg"), QStringLiteral("-o"), device});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: ") + device + QLatin1String(c.message) + QLatin1Char('\n'));
        EXPECT_EQ(Sandbox::readBytes(victim), victimBytes);
        // Opening the dangling link for writing in the usual way would create its target, so this
        // file must not appear.
        EXPECT_FALSE(QFileInfo::exists(sandbox.path(QStringLiteral("made-elsewhere"))));
        // Removes the planted name itself, not what a link points to. The next case could not
        // plant its own obstacle while the name is taken.
        ASSERT_TRUE(QFile::remove(device));
    }
}

} // namespace
