#include "install/partition_mounter.h"

#include "support/qt_print.h"
#include "support/sandbox.h"
#include "support/stand_ins.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <string>

namespace {

// "%1" in a line stands for the mount point under test.
QStringList expand(const QStringList &lines, const QString &mountPoint)
{
    // Each line is copied before the replacement because QString::replace changes the string it is
    // called on and the list is const.
    QStringList out;
    for (const QString &line : lines)
        out.append(QString(line).replace(QStringLiteral("%1"), mountPoint));
    return out;
}

class PartitionMounterTest : public ::testing::Test
{
protected:
    // Declared first because members are initialised in order of declaration, and both standIns
    // and point are built from the sandbox.
    Sandbox sandbox;
    StandIns standIns{sandbox};
    QString point = sandbox.emmc() + QStringLiteral("/boot");
};

struct MountCase {
    const char *name;
    QStringList table;
    // 1 asks for read-write (mount -w) and 0 for read-only (mount -r).
    int mode;
    QStringList mountCalls;
    // Empty when mount() had nothing to change; the test then also expects that no hold was taken.
    QStringList restoreCalls;
    QStringList tableAfterRestore;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case name instead
// of the struct's raw bytes.
void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam, since the fixture already derives from Test
// and a second Test base would be ambiguous.
class MountSequence : public PartitionMounterTest, public ::testing::WithParamInterface<MountCase>
{
};

TEST_P(MountSequence, RunsTheCommandsAndRestoresTheEarlierState)
{
    const MountCase &c = GetParam();
    standIns.setMountTable(expand(c.table, point));

    PartitionMounter mounter(point);
    ASSERT_TRUE(mounter.mount(c.mode));
    EXPECT_EQ(joined(standIns.calls()), joined(expand(c.mountCalls, point)));
    EXPECT_EQ(mounter.isHeld(), !c.restoreCalls.isEmpty());

    // Drops the calls of mount(), so that the next comparison sees those of restore() alone.
    standIns.clearCalls();
    EXPECT_TRUE(mounter.restore());
    EXPECT_EQ(joined(standIns.calls()), joined(expand(c.restoreCalls, point)));
    EXPECT_FALSE(mounter.isHeld());
    EXPECT_EQ(joined(standIns.mountTable()), joined(expand(c.tableAfterRestore, point)));
}

// The "%1" stays in these lines until expand() fills it in, because the mount point is known only
// once a test has its sandbox.
const QString Rw = StandIns::mountLine(QStringLiteral("%1"), true);
const QString Ro = StandIns::mountLine(QStringLiteral("%1"), false);
// A row of an unrelated partition: it must not count as a match and must survive both steps
// unchanged.
const QString Other = QStringLiteral("/dev/mmcblk0p5 on /other type ext3 (rw,relatime)");

INSTANTIATE_TEST_SUITE_P(
    Cases, MountSequence,
    ::testing::Values(
        MountCase{"AlreadyReadWrite", {Other, Rw}, 1, {"mount"}, {}, {Other, Rw}},
        MountCase{"ReadOnlyToReadWrite",
                  {Ro},
                  1,
                  {"mount", "umount %1", "mount -w %1"},
                  {"umount %1", "mount -r %1"},
                  {Ro}},
        MountCase{"ReadWriteToReadOnly",
                  {Rw},
                  0,
                  {"mount", "umount %1", "mount -r %1"},
                  {"umount %1", "mount -w %1"},
                  {Rw}},
        MountCase{"NotMounted", {Other}, 1, {"mount", "mount -w %1"}, {"umount %1"}, {Other}},
        // Only "rw," marks a read-write mount.
        MountCase{"RwWithoutCommaIsReadOnly",
                  {"/dev/mmcblk0p1 on %1 type vfat (rw)"},
                  1,
                  {"mount", "umount %1", "mount -w %1"},
                  {"umount %1", "mount -r %1"},
                  {Ro}},
        // The first line containing the mount point wins, even a longer one's.
        MountCase{"PrefixOfAnotherMountPoint",
                  {"/dev/mmcblk0p9 on %1logo type vfat (rw,relatime)", Ro},
                  1,
                  {"mount"},
                  {},
                  {"/dev/mmcblk0p9 on %1logo type vfat (rw,relatime)", Ro}}),
    [](const ::testing::TestParamInfo<MountCase> &info) { return std::string(info.param.name); });

// The umount succeeds and the mount after it fails, so no hold is taken and restore() succeeds
// without starting a command.
TEST_F(PartitionMounterTest, FailedRemountLeavesTheMounterUntouched)
{
    standIns.setMountTable({StandIns::mountLine(point, false)});
    standIns.setMountFails(point, true);

    PartitionMounter mounter(point);
    EXPECT_FALSE(mounter.mount(PartitionMounter::READ_WRITE));
    EXPECT_FALSE(mounter.isHeld());
    EXPECT_TRUE(standIns.mountTable().isEmpty()); // the earlier read-only mount is gone

    standIns.clearCalls();
    EXPECT_TRUE(mounter.restore());
    EXPECT_TRUE(standIns.calls().isEmpty());
}

// The mode is rejected only after the mount table has been listed, hence the single call.
TEST_F(PartitionMounterTest, InvalidModeRunsOnlyTheListing)
{
    PartitionMounter mounter(point);
    EXPECT_FALSE(mounter.mount(2));
    EXPECT_EQ(joined(standIns.calls()), "mount");
    EXPECT_FALSE(mounter.isHeld());
}

// A failed umount ends restore() before the mount -r and keeps the hold together with the earlier
// mode, so a second call can run the whole sequence.
TEST_F(PartitionMounterTest, FailedUmountInRestoreIsRetried)
{
    standIns.setMountTable({StandIns::mountLine(point, false)});
    PartitionMounter mounter(point);
    ASSERT_TRUE(mounter.mount(PartitionMounter::READ_WRITE));

    standIns.setUmountFails(point, true);
    standIns.clearCalls();
    EXPECT_FALSE(mounter.restore());
    EXPECT_TRUE(mounter.isHeld());
    EXPECT_EQ(joined(standIns.calls()), joined({"umount " + point}));

    standIns.setUmountFails(point, false);
    standIns.clearCalls();
    EXPECT_TRUE(mounter.restore());
    EXPECT_FALSE(mounter.isHeld());
    EXPECT_EQ(joined(standIns.calls()), joined({"umount " + point, "mount -r " + point}));
    EXPECT_EQ(joined(standIns.mountTable()), joined({StandIns::mountLine(point, false)}));
}

// Unlike a failed umount, a failure here comes after the partition is already unmounted: restore()
// reports false, yet nothing is held any more.
TEST_F(PartitionMounterTest, FailedMountInRestoreStillEndsTheHold)
{
    standIns.setMountTable({StandIns::mountLine(point, false)});
    PartitionMounter mounter(point);
    ASSERT_TRUE(mounter.mount(PartitionMounter::READ_WRITE));

    standIns.setMountFails(point, true);
    EXPECT_FALSE(mounter.restore());
    EXPECT_FALSE(mounter.isHeld());
}

// The inner scope ends the mounter's life before the checks. The point was not mounted at the
// start, so going back takes a umount and no mount.
TEST_F(PartitionMounterTest, DestructorRestoresAHeldMount)
{
    {
        PartitionMounter mounter(point);
        ASSERT_TRUE(mounter.mount(PartitionMounter::READ_WRITE));
        standIns.clearCalls();
    }
    EXPECT_EQ(joined(standIns.calls()), joined({"umount " + point}));
    EXPECT_TRUE(standIns.mountTable().isEmpty());
}

// Even the listing cannot start, so mount() fails before it knows the current state and no call is
// recorded.
TEST_F(PartitionMounterTest, MountThatCannotStartIsAFailure)
{
    standIns.makeUnstartable(QStringLiteral("mount"));
    PartitionMounter mounter(point);
    EXPECT_FALSE(mounter.mount(PartitionMounter::READ_WRITE));
    EXPECT_FALSE(mounter.isHeld());
    EXPECT_TRUE(standIns.calls().isEmpty());
}

// A umount that cannot start counts like one that fails: the hold stays and the read-write mount
// is still in the table.
TEST_F(PartitionMounterTest, UmountThatCannotStartKeepsTheMountHeld)
{
    PartitionMounter mounter(point);
    ASSERT_TRUE(mounter.mount(PartitionMounter::READ_WRITE));

    standIns.makeUnstartable(QStringLiteral("umount"));
    EXPECT_FALSE(mounter.restore());
    EXPECT_TRUE(mounter.isHeld());
    EXPECT_EQ(joined(standIns.mountTable()), joined({StandIns::mountLine(point, true)}));
}

} // namespace
