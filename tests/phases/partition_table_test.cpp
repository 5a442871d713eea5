#include "core/partition_table.h"

#include "core/install_log.h"
#include "core/paths.h"
#include "package/pkg.h"
#include "support/log_lines.h"
#include "support/qt_print.h"
#include "support/sandbox.h"
#include "support/stand_ins.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include <string>

namespace {

struct PathCase {
    const char *path;
    PartitionId expected;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << '"' << c.path << '"'; }

class PartitionOfPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(PartitionOfPath, MapsTheFirstMatchingPrefix)
{
    // The path is streamed as well because gtest would otherwise show a failing PathCase as raw
    // bytes.
    EXPECT_EQ(partitionOfPath(QString::fromLatin1(GetParam().path)), GetParam().expected) << GetParam().path;
}

// Matching is by plain prefix, not by whole path component, so "/bootlogo.bmp" is BOOT and
// "/rootfs2/x" is ROOTFS. It is case-sensitive and anchored at the first character. A ".."
// component anywhere rejects the path, even "/rootfs/usr/..", which would still end inside its
// partition, while "..x", "x.." and "." are accepted as ordinary components.
INSTANTIATE_TEST_SUITE_P(Table, PartitionOfPath,
                         ::testing::Values(PathCase{"/boot", BOOT}, PathCase{"/bootlogo.bmp", BOOT},
                                           PathCase{"/service/x", SERVICE}, PathCase{"/update/a/b", UPDATE},
                                           PathCase{"/kernel/uImage", KERNEL}, PathCase{"/rootfs", ROOTFS},
                                           PathCase{"/rootfs2/x", ROOTFS}, PathCase{"/tarn_sys/a", TARN_SYS},
                                           PathCase{"/tarn_usr/a", TARN_USR}, PathCase{"/qsm_pcm/a", QSM_PCM},
                                           PathCase{"/bkp_pcm/a", BKP_PCM}, PathCase{"/Boot/x", NO_PARTITION},
                                           PathCase{"rootfs/x", NO_PARTITION}, PathCase{"", NO_PARTITION},
                                           PathCase{"/emmc/rootfs/x", NO_PARTITION},
                                           // No chunk may climb out of its partition.
                                           PathCase{"/rootfs/../boot/x", NO_PARTITION},
                                           PathCase{"/rootfs/usr/..", NO_PARTITION},
                                           PathCase{"/boot/..", NO_PARTITION},
                                           PathCase{"/rootfs/..x/y", ROOTFS}, PathCase{"/rootfs/x../y", ROOTFS},
                                           PathCase{"/rootfs/./x", ROOTFS}));

TEST(PartitionTable, MountedPathsMayCarryTheEmmcRoot)
{
    Sandbox sandbox;
    const QString root = EmmcRoot();
    ASSERT_EQ(root, sandbox.emmc());
    // The same file is found with and without the eMMC root in front, so callers may pass either
    // form.
    EXPECT_EQ(partitionOfMountedPath(root + QStringLiteral("/kernel/uImage")), KERNEL);
    EXPECT_EQ(partitionOfMountedPath(QStringLiteral("/kernel/uImage")), KERNEL);
    // The root alone names no partition, and a root prefix does not exempt the rest of the path
    // from the ".." rule.
    EXPECT_EQ(partitionOfMountedPath(root), NO_PARTITION);
    EXPECT_EQ(partitionOfMountedPath(root + QStringLiteral("/rootfs/../../etc")), NO_PARTITION);
    EXPECT_EQ(partitionMountPoint(TARN_USR), root + QStringLiteral("/tarn_usr"));
}

struct FileSystemCase {
    const char *path;
    bool ext3;
    bool validLinkPath;
};

TEST(PartitionTable, OnlyTheRootFileSystemIsExt3AndHoldsLinks)
{
    // The two answers differ on purpose. The ext3 test looks at the "/rootfs" prefix alone, so
    // "/rootfsX/a" and "/rootfs/../boot/x" pass it. A link path must also lie below "/rootfs/" and
    // hold no ".." component, so both of those fail there, as does "/rootfs" itself.
    const FileSystemCase cases[] = {
        {"/rootfs/usr/bin/x", true, true}, {"/rootfs", true, false},      {"/rootfsX/a", true, false},
        {"/rootfs/../boot/x", true, false}, {"/Rootfs/x", false, false},  {"/boot/rootfs", false, false},
        {"/tarn_usr/x", false, false},      {"relative/x", false, false},
    };
    for (const FileSystemCase &c : cases) {
        const QString path = QString::fromLatin1(c.path);
        EXPECT_EQ(isExt3Destination(path), c.ext3) << c.path;
        EXPECT_EQ(isValidLinkPath(path), c.validLinkPath) << c.path;
    }
    EXPECT_EQ(fileSystemOf(ROOTFS), EXT3_FS);
    // NO_PARTITION also yields VFAT_FS, so the result does not tell a caller whether the id was a
    // real partition.
    for (int id : {BOOT, SERVICE, UPDATE, KERNEL, TARN_SYS, TARN_USR, QSM_PCM, BKP_PCM, NO_PARTITION})
        EXPECT_EQ(fileSystemOf(id), VFAT_FS) << id;
}

QString repeated(const char *part, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += QLatin1String(part);
    return text;
}

// One path to check and, optionally, the link that is created before the check.
struct EscapeShape {
    const char *name;
    QString link;   // below the eMMC root; empty: none
    QString target; // of that link
    QString path;   // checked, below the eMMC root
    bool leadsOut;
};

// Deep missing paths and long link chains are walked without recursion,
// and paths the kernel would refuse as too long are refused.
TEST(PartitionTable, LeadsOutOfEmmcFollowsLinksWithBoundedWork)
{
    Sandbox sandbox;
    const QString root = sandbox.emmc();
    const QString outside = sandbox.path(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString deep1800 = repeated("a/", 1800); // 3.6 KB, below PATH_MAX
    const EscapeShape shapes[] = {
        {"plain missing file", {}, {}, QStringLiteral("/rootfs/x/y"), false},
        {"missing path 1800 levels deep", {}, {}, QStringLiteral("/rootfs/") + deep1800 + QLatin1Char('x'), false},
        {"path 3000 levels deep", {}, {}, QStringLiteral("/rootfs/") + repeated("d/", 3000), true},
        {"link to a 1800-level missing target", QStringLiteral("/rootfs/deep"), deep1800 + QLatin1Char('x'),
         QStringLiteral("/rootfs/deep"), false},
        {"link to an absolute directory outside", QStringLiteral("/rootfs/out"), outside,
         QStringLiteral("/rootfs/out/new"), true},
        {"relative link climbing out", QStringLiteral("/rootfs/up"), QStringLiteral("../../.."),
         QStringLiteral("/rootfs/up/x"), true},
        {"link loop", QStringLiteral("/rootfs/loop"), QStringLiteral("loop"), QStringLiteral("/rootfs/loop/x"),
         true},
        {"link into a sibling partition", QStringLiteral("/rootfs/side"), QStringLiteral("../tarn_usr"),
         QStringLiteral("/rootfs/side/x"), false},
        {"last component a link outside", QStringLiteral("/rootfs/last"), outside + QStringLiteral("/f"),
         QStringLiteral("/rootfs/last"), true},
    };
    // The cache of walked directories, kept over all the shapes (none changes
    // a directory walked before), gives the same answers.
    LandingCache cache;
    for (const EscapeShape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        if (!shape.link.isEmpty()) {
            ASSERT_TRUE(QFile::link(shape.target, root + shape.link));
        }
        EXPECT_EQ(leadsOutOfEmmc(root + shape.path), shape.leadsOut);
        EXPECT_EQ(cache.leadsOut(root + shape.path), shape.leadsOut);
    }
    const QString landing = landingOf(root + QStringLiteral("/rootfs/deep"));
    EXPECT_TRUE(landing.endsWith(QStringLiteral("/rootfs/") + deep1800 + QLatin1Char('x'))) << landing.size();
}

// The root set through a link is resolved once for the checks of a run;
// a new run sees where the link points now.
TEST(PartitionTable, LeadsOutOfEmmcThroughALinkedRootAndAfterItMoves)
{
    Sandbox sandbox;
    const QString first = sandbox.path(QStringLiteral("first"));
    const QString second = sandbox.path(QStringLiteral("second"));
    const QString outside = sandbox.path(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(first + QStringLiteral("/rootfs")));
    ASSERT_TRUE(QDir().mkpath(second));
    ASSERT_TRUE(QDir().mkpath(outside));
    // In the second tree rootfs is itself a link to the outside directory, so the same path below
    // the root gets the opposite answer once the root points there.
    ASSERT_TRUE(QFile::link(outside, second + QStringLiteral("/rootfs")));
    const QString root = sandbox.path(QStringLiteral("linked-emmc"));
    ASSERT_TRUE(QFile::link(first, root));
    sandbox.setEnv("VEX_EMMC_ROOT", root);
    // The root is remembered after it is resolved, so it has to be forgotten after the variable
    // changes and before the first check.
    forgetResolvedEmmcRoot();

    EXPECT_FALSE(leadsOutOfEmmc(root + QStringLiteral("/rootfs/new")));
    EXPECT_TRUE(leadsOutOfEmmc(root + QStringLiteral("/../outside/new")));
    // From first/rootfs the two steps up reach the sandbox directory, next to first. The link is
    // made after the root was resolved and is still noticed without another reset, so what is
    // remembered must not cover links below the root.
    ASSERT_TRUE(QFile::link(QStringLiteral("../../outside"), first + QStringLiteral("/rootfs/up")));
    EXPECT_TRUE(leadsOutOfEmmc(root + QStringLiteral("/rootfs/up/new")));

    // The old link has to go first, because QFile::link does not replace an existing name.
    // Removing it leaves the directory it points to untouched.
    ASSERT_TRUE(QFile::remove(root));
    ASSERT_TRUE(QFile::link(second, root));
    forgetResolvedEmmcRoot();
    // This is the path that the first check accepted; it now runs through second/rootfs to the
    // outside directory.
    EXPECT_TRUE(leadsOutOfEmmc(root + QStringLiteral("/rootfs/new")));
}

TEST(PartitionTable, NamesExistForTheNinePartitionsOnly)
{
    const QStringList names{"/boot",     "/service",  "/update",  "/kernel", "/rootfs",
                            "/tarn_sys", "/tarn_usr", "/qsm_pcm", "/bkp_pcm"};
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_EQ(partitionName(id), names.at(id));
        // The round trip ties both directions together: a name must not be caught by the prefix of
        // another partition.
        EXPECT_EQ(partitionOfPath(partitionName(id)), id);
    }
    // NO_PARTITION is cast because a braced list in a range-for needs a single element type. Ids
    // on both sides of the valid range give a null name instead of an out-of-range read.
    for (int id : {-1, 9, int(NO_PARTITION), 11})
        EXPECT_EQ(partitionName(id), QString()) << id;
    EXPECT_EQ(partitionMountPoint(NO_PARTITION), QString());
}

// Required bytes are a signed running sum: 100 and then -300 leave -200, with no clamping at zero.
// Writes for NO_PARTITION or -1 are dropped, and reads for NO_PARTITION give false and 0.
TEST(PartitionTable, TablesAccumulateAndIgnoreUnknownIds)
{
    resetPartitionTables();
    setWriteRequest(ROOTFS);
    setWriteRequest(NO_PARTITION);
    addRequiredBytes(ROOTFS, 100);
    addRequiredBytes(ROOTFS, -300);
    addRequiredBytes(NO_PARTITION, 5);
    addRequiredBytes(-1, 5);
    EXPECT_TRUE(writeRequest(ROOTFS));
    EXPECT_FALSE(writeRequest(BOOT));
    EXPECT_FALSE(writeRequest(NO_PARTITION));
    EXPECT_EQ(requiredBytes(ROOTFS), -200);
    EXPECT_EQ(requiredBytes(NO_PARTITION), 0);
    resetPartitionTables();
    EXPECT_FALSE(writeRequest(ROOTFS));
    EXPECT_EQ(requiredBytes(ROOTFS), 0);
}

// A sandbox with the stand-ins and an open install log.
class FreeSpaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetPartitionTables();
        ASSERT_TRUE(InstallLog::open(QString()));
    }
    // Runs before the members are destroyed, so the log is closed while the sandbox still exists.
    void TearDown() override
    {
        InstallLog::close(InstallLog::Suspended);
        resetPartitionTables();
    }

    Sandbox sandbox;
    StandIns standIns{sandbox};
    QString mountPoint = sandbox.emmc() + QStringLiteral("/rootfs");
};

const char DfHeader[] = "Filesystem     1K-blocks    Used Available Use% Mounted on\n";

struct DfCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
    const char *name;
    QString output;
    bool ok;
    // Expected output value; -7 in a failing case means that the value is not checked.
    qint64 bytes;
};

void PrintTo(const DfCase &c, std::ostream *os) { *os << c.name; }

class DfParsing : public FreeSpaceTest, public ::testing::WithParamInterface<DfCase>
{
};

TEST_P(DfParsing, ReadsTheAvailableColumnOfTheSecondLine)
{
    const DfCase &c = GetParam();
    standIns.setDfOutput(c.output);
    // A start value that no df figure can produce, so a 0 afterwards shows that the call wrote it.
    qint64 bytes = -7;
    EXPECT_EQ(availableSpace(mountPoint, bytes), c.ok);
    // When the line has no available column the case checks the return value alone. When the
    // column is there but cannot be used, the output must have become 0.
    if (c.ok || c.bytes == 0) {
        EXPECT_EQ(bytes, c.bytes);
    }
    // One df call is expected even when its output is unusable, so there is no retry, and a
    // parsing failure leaves no line in the log.
    EXPECT_EQ(joined(standIns.calls()), joined({"df -k " + mountPoint}));
    EXPECT_TRUE(installLogLines().isEmpty());
}

// The figure is read as a signed 32-bit number of KiB and then widened: 2147483647 gives
// 2199023254528 bytes, while 2147483648 fails. A long device name pushes the figures to the third
// line, so the second has a single field and the query fails instead of reading further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfParsing,
    ::testing::Values(
        DfCase{"Typical", DfHeader + QStringLiteral("/dev/mmcblk0p5   1032088  10200   1021888   1% /emmc/rootfs\n"),
               true, 1021888LL * 1024},
        DfCase{"NoTrailingNewline", DfHeader + QStringLiteral("/dev/x 10 2 8 20% /m"), true, 8 * 1024},
        DfCase{"Largest32BitFigure", DfHeader + QStringLiteral("/dev/x 1 1 2147483647 1% /m\n"), true,
               2147483647LL * 1024},
        DfCase{"HeaderOnly", QString::fromLatin1(DfHeader), false, -7},
        DfCase{"HeaderWithoutNewline", QStringLiteral("Filesystem 1K-blocks Used Available"), false, -7},
        DfCase{"Empty", QString(), false, -7},
        DfCase{"LongDeviceNameMovesFiguresDown",
               DfHeader + QStringLiteral("/dev/mapper/a-very-long-device-name\n  1032088 10200 1021888 1% /m\n"),
               false, -7},
        DfCase{"TooFewFields", DfHeader + QStringLiteral("/dev/x 10 2\n"), false, -7},
        DfCase{"FigureAbove32Bits", DfHeader + QStringLiteral("/dev/x 1 1 2147483648 1% /m\n"), false, 0},
        DfCase{"NotANumber", DfHeader + QStringLiteral("/dev/x 10 2 8k 20% /m\n"), false, 0}),
    [](const ::testing::TestParamInfo<DfCase> &info) { return std::string(info.param.name); });

TEST_F(FreeSpaceTest, FailingDfLogsItsStandardError)
{
    standIns.setDfFails(mountPoint, true);
    qint64 bytes = 0;
    EXPECT_FALSE(availableSpace(mountPoint, bytes));
    EXPECT_EQ(joined(installLogLines()), joined({"            process stderr:",
                                          "                df: " + mountPoint + ": No such file or directory",
                                          "                "}));
}

TEST_F(FreeSpaceTest, DfThatCannotStartFailsTheQuery)
{
    standIns.makeUnstartable(QStringLiteral("df"));
    qint64 bytes = 0;
    EXPECT_FALSE(availableSpace(mountPoint, bytes));
    // Just the heading is pinned, not the text that follows it.
    EXPECT_EQ(installLogLines().value(0), QStringLiteral("            process stderr:"));
}

// The return value is true in both calls; the answer comes back through the flag. Going from true
// to false shows that the second call overwrites the flag.
TEST_F(FreeSpaceTest, HasWriteRequestLogsTheEntry)
{
    Pkg pkg(false, nullptr);
    setWriteRequest(KERNEL);
    bool flag = false;
    EXPECT_TRUE(pkg.hasWriteRequest(KERNEL, flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(pkg.hasWriteRequest(BOOT, flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(joined(installLogLines()), joined({"Partition '/kernel' has at least one write request.", "OK.",
                                          "Partition '/boot' has no write request.", "OK."}));
}

// Ids past the end of the list count as 0, so {-4096} describes a BOOT figure and eight zeros.
QStringList requiredLines(const QList<qint64> &required)
{
    QStringList lines;
    for (int id = 0; id < PartitionCount; ++id)
        lines.append("    '" + partitionName(id) + "' required: " + QString::number(required.value(id)) + " bytes.");
    return lines;
}

TEST_F(FreeSpaceTest, NothingRequiredQueriesNoPartition)
{
    Pkg pkg(false, nullptr);
    addRequiredBytes(BOOT, -4096); // smaller files replace bigger ones
    EXPECT_TRUE(pkg.checkRequiredSpace());
    // A total of zero or less needs no free space, so df is not run, though the figure is still
    // logged for every partition.
    EXPECT_TRUE(standIns.calls().isEmpty());
    EXPECT_EQ(joined(installLogLines()), joined(QStringList{"Calcolating required memory for any partition..."} +
                                          requiredLines({-4096}) + QStringList{"OK."}));
}

struct LimitCase {
    qint64 required;
    const char *availableKiB;
    bool fits;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.required << " bytes in " << c.availableKiB << " KiB"; }

class SpaceLimit : public FreeSpaceTest, public ::testing::WithParamInterface<LimitCase>
{
};

// The free space must reach required x 1.1, truncated toward zero.
TEST_P(SpaceLimit, NeedsATenthMoreThanRequired)
{
    const LimitCase &c = GetParam();
    Pkg pkg(false, nullptr);
    addRequiredBytes(ROOTFS, c.required);
    standIns.setAvailableKiB(mountPoint, QString::fromLatin1(c.availableKiB));
    // The df figure is in KiB, while the check and its log lines use bytes.
    const qint64 available = QByteArray(c.availableKiB).toLongLong() * 1024;

    EXPECT_EQ(pkg.checkRequiredSpace(), c.fits);
    QList<qint64> required(PartitionCount, 0);
    required[ROOTFS] = c.required;
    // The expected log is cut after the /rootfs line because the outcome is logged right there. On
    // success the remaining partitions and "OK." follow; on failure the shortage is the last line.
    QStringList expected = QStringList{"Calcolating required memory for any partition..."} +
                           requiredLines(required).mid(0, ROOTFS + 1);
    if (c.fits) {
        expected += "        '/rootfs' available: " + QString::number(available) + " bytes.";
        expected += requiredLines(required).mid(ROOTFS + 1);
        expected += "OK.";
    } else {
        expected += "        Not enough memory on partition '/rootfs'. Required: " + QString::number(c.required) +
                    ", available: " + QString::number(available);
    }
    EXPECT_EQ(joined(installLogLines()), joined(expected));
    EXPECT_EQ(joined(standIns.calls()), joined({"df -k " + mountPoint}));
}

// Reaching the limit exactly is enough: 1100 KiB is 1126400 bytes and fits, 1099 KiB does not. For
// 931 bytes the limit 1024.1 is cut to 1024, so a single KiB passes.
INSTANTIATE_TEST_SUITE_P(Cases, SpaceLimit,
                         ::testing::Values(LimitCase{1024000, "1100", true},  // limit 1126400
                                           LimitCase{1024000, "1099", false}, // 1125376 available
                                           LimitCase{931, "1", true},         // 1024.1 -> 1024
                                           LimitCase{931, "0", false}, LimitCase{7, "0", false},
                                           LimitCase{1, "1", true}));

TEST_F(FreeSpaceTest, FirstPartitionThatDoesNotFitEndsTheCheck)
{
    Pkg pkg(false, nullptr);
    const QString boot = sandbox.emmc() + QStringLiteral("/boot");
    addRequiredBytes(BOOT, 10 * 1024);
    addRequiredBytes(ROOTFS, 10 * 1024);
    // 10 KiB equals the required 10240 bytes but misses the limit of 11264, so /boot fails and
    // /rootfs is neither queried nor logged.
    standIns.setAvailableKiB(boot, QStringLiteral("10"));

    EXPECT_FALSE(pkg.checkRequiredSpace());
    EXPECT_EQ(joined(standIns.calls()), joined({"df -k " + boot}));
    EXPECT_EQ(joined(installLogLines()),
              joined({"Calcolating required memory for any partition...", "    '/boot' required: 10240 bytes.",
                      "        Not enough memory on partition '/boot'. Required: 10240, available: 10240"}));
}

TEST_F(FreeSpaceTest, FailedQueryEndsTheCheck)
{
    Pkg pkg(false, nullptr);
    addRequiredBytes(SERVICE, 1);
    addRequiredBytes(ROOTFS, 1);
    const QString service = sandbox.emmc() + QStringLiteral("/service");
    standIns.setDfFails(service, true);

    EXPECT_FALSE(pkg.checkRequiredSpace());
    EXPECT_EQ(joined(standIns.calls()), joined({"df -k " + service}));
    // The skipped lines are the title and the required figures of /boot and /service. A failed
    // query adds no shortage message of its own.
    EXPECT_EQ(joined(installLogLines().mid(3)), joined({"            process stderr:",
                                                 "                df: " + service + ": No such file or directory",
                                                 "                "}));
}

} // namespace
