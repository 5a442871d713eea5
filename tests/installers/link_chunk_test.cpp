/*
 * Checks how a link chunk becomes a symbolic link on disk, using small packages built for each
 * case. linkBody() encodes the fields, openChunk() packs them in front of a second chunk and
 * leaves the stream on the body, and the test then runs an operation on the shared package and
 * context. Results are read back from the sandbox directory, the install log and the progress
 * notifier. Operations may consume the body, so a test that runs two of them on it has to seek
 * back in between. verifyLink(), which checks a finished link, is also called directly.
 */
#include "installers/link_chunk.h"

#include "core/install_log.h"
#include "core/paths.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "support/chunk_install_test.h"
#include "support/log_lines.h"
#include "support/package_writer.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// The body holds owner, group, condition, check flag, link path and target in that order, which
// differs from the order of the arguments. The defaults give a link owned by root, with no
// condition (-1) and no check that the target exists.
QByteArray linkBody(const QString &linkPath, const QString &target, quint8 checkTarget = 0, qint16 condition = -1,
                    quint16 uid = 0, quint16 gid = 0)
{
    BodyBuilder b;
    b.u16(uid).u16(gid).i16(condition).u8(checkTarget).cstring(linkPath).cstring(target);
    return b.data();
}

// The link's own text, or "" when the path is not a symbolic link.
QString linkText(const QString &path)
{
    // readlink() writes no terminating zero, so the text is cut to the returned length. A failure
    // returns -1 and yields a null QString, which compares equal to an empty one.
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(length)));
}

// A path as the package spells it; onDisk() maps it into the sandbox. Log lines about creating the
// link quote this form, lines about verifying it quote the mapped one.
const QString LinkPath = QStringLiteral("/rootfs/usr/lib/libz.so");

class LinkChunkTest : public ChunkInstallTest
{
protected:
    void SetUp() override
    {
        // Mode 2 leaves file times alone, so only the date test has to deal with them.
        context.dateTimeMode = 2;
        // A fatal assertion in the base SetUp() only returns from that function; the wrapper makes
        // it stop this one too.
        ASSERT_NO_FATAL_FAILURE(ChunkInstallTest::SetUp());
        // Installing a link does not create missing directories, so its parent has to exist
        // beforehand.
        ASSERT_TRUE(QDir().mkpath(onDisk(QStringLiteral("/rootfs/usr/lib"))));
    }

    // A package whose first chunk is the link chunk, the stream on its body.
    void openChunk(const QByteArray &body)
    {
        package.close();
        // The previous package is closed first, so one test can open several chunks in turn.
        PackageWriter writer;
        writer.addChunk(LINK_CHUNK, body).addChunk(XML_CHUNK, QByteArray("next"));
        openFirstChunkOf(writer);
    }

    // %E in a text stands for EmmcRoot().
    static QString rooted(const QString &text) { return QString(text).replace(QLatin1String("%E"), EmmcRoot()); }

    LinkChunk chunk{&notifier};
};

// One row of the table: what the package asks for, what is on disk beforehand and what must come
// out. An empty error list marks an expected success, so a row that fails has to list at least one
// line.
struct TargetCase {
    const char *name;
    QString target;
    quint8 checkTarget;
    QStringList existing; // paths below EmmcRoot() made beforehand; a trailing "/" makes a directory
    QString text;         // the link text expected on disk (%E: EmmcRoot())
    QStringList errors;   // the lines between "creating link" and "error creating link"; empty: success
};

// GoogleTest finds this function by its argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class LinkTargetTest : public LinkChunkTest, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(LinkTargetTest, CreatesTheLinkTextAndChecksWhereItLeads)
{
    const TargetCase &c = GetParam();
    for (const QString &entry : c.existing) {
        if (entry.endsWith(QLatin1Char('/')))
            ASSERT_TRUE(QDir().mkpath(onDisk(entry)));
        else
            ASSERT_TRUE(Sandbox::writeFile(onDisk(entry), "target"));
    }
    const QByteArray body = linkBody(LinkPath, c.target, c.checkTarget);
    openChunk(body);

    const bool ok = chunk.install(package, context);

    EXPECT_EQ(ok, c.errors.isEmpty());
    EXPECT_EQ(linkText(onDisk(LinkPath)), rooted(c.text)); // a failed check leaves the link
    // The body is consumed to its end on failure as well as on success.
    EXPECT_EQ(package.pos(), chunkEnd);
    QStringList expected{QLatin1String("        creating link ") + LinkPath + QLatin1String(" --> ") + c.target};
    if (ok) {
        expected << QStringLiteral("        completed successfully.");
        // Progress arrives as a single report of the whole body, and a failed link reports
        // nothing.
        EXPECT_EQ(notifier.reports, QList<qint64>{body.size()});
    } else {
        // %E becomes the sandbox root first, then %1 the link's path on disk.
        for (const QString &line : c.errors)
            expected << rooted(line).arg(onDisk(LinkPath));
        expected << QStringLiteral("        error occured verifiying link.")
                 << QLatin1String("        error creating link ") + LinkPath + QLatin1String("->") + c.target;
        EXPECT_TRUE(notifier.reports.empty());
    }
    EXPECT_EQ(installLogLines(), expected);
}

// Relative targets are stored as given, absolute ones are moved below EmmcRoot():
// /emmc/kernel/uImage loses its /emmc, /rootfs/etc/x is kept whole, and /usr/lib/libz.so.1, which
// names neither, gets /rootfs in front. ParentMissing fails although its check flag is 0: with
// nothing at ../share/x, the link's target /rootfs/usr/share/x is compared with a required path of
// /rootfs/usr/lib/x. The same text passes in ParentPresent, where the file exists.
INSTANTIATE_TEST_SUITE_P(
    Targets, LinkTargetTest,
    ::testing::Values(
        // Dangling, yet found by the directory listing.
        TargetCase{"RelativeUnchecked", QStringLiteral("libz.so.1"), 0, {}, QStringLiteral("libz.so.1"), {}},
        TargetCase{"RelativeCheckedPresent", QStringLiteral("libz.so.1"), 1, {QStringLiteral("/rootfs/usr/lib/libz.so.1")},
                   QStringLiteral("libz.so.1"), {}},
        TargetCase{"RelativeCheckedMissing", QStringLiteral("libz.so.1"), 1, {}, QStringLiteral("libz.so.1"),
                   {QStringLiteral("            ERROR: link '%1'  target file doesn't exist.")}},
        // Only the value 1 asks for the target.
        TargetCase{"CheckFlagOtherThanOne", QStringLiteral("libz.so.1"), 2, {}, QStringLiteral("libz.so.1"), {}},
        TargetCase{"AbsoluteOutsideEmmc", QStringLiteral("/usr/lib/libz.so.1"), 0, {},
                   QStringLiteral("%E/rootfs/usr/lib/libz.so.1"), {}},
        TargetCase{"AbsoluteRootfs", QStringLiteral("/rootfs/etc/x"), 0, {}, QStringLiteral("%E/rootfs/etc/x"), {}},
        TargetCase{"EmmcTarget", QStringLiteral("/emmc/kernel/uImage"), 1, {QStringLiteral("/kernel/uImage")},
                   QStringLiteral("%E/kernel/uImage"), {}},
        TargetCase{"ParentPresent", QStringLiteral("../share/x"), 1, {QStringLiteral("/rootfs/usr/share/x")},
                   QStringLiteral("../share/x"), {}},
        TargetCase{"ParentMissing", QStringLiteral("../share/x"), 0, {}, QStringLiteral("../share/x"),
                   {QStringLiteral("            ERROR: link '%1': target file '%E/rootfs/usr/share/x' differs from "
                                   "required '%E/rootfs/usr/lib/x'.")}}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return info.param.name; });

TEST_F(LinkChunkTest, ReplacesARegularFileAndSetsTheOwnerOnTheLinkItself)
{
    const QString target = onDisk(QStringLiteral("/rootfs/usr/lib/libz.so.1"));
    ASSERT_TRUE(Sandbox::writeFile(target, "library"));
    // symlink() fails on a path that already exists, so install has to remove this file first.
    ASSERT_TRUE(Sandbox::writeFile(onDisk(LinkPath), "an old copy"));
    openChunk(linkBody(LinkPath, QStringLiteral("libz.so.1"), 1, -1, 4321, 8765));

    ASSERT_TRUE(chunk.install(package, context));

    struct stat link {};
    // lstat() describes the link itself; stat() would follow it and return the target's type and
    // owner.
    ASSERT_EQ(::lstat(QFile::encodeName(onDisk(LinkPath)).constData(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, 4321u);
    EXPECT_EQ(link.st_gid, 8765u);
    struct stat file {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &file), 0);
    // An ownership change that followed the link would show 4321 here. The expected 0 holds
    // because the test runs as root, which setting foreign ids needs anyway.
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(Sandbox::readFile(target), QStringLiteral("library"));
}

// Mode 0 stamps the target with the current minute, mode 1 with the date and time from the package
// header, and mode 2 leaves it as it was.
TEST_F(LinkChunkTest, DateLandsOnTheTargetByMode)
{
    setHeaderText(HeaderTextCreationDate, QStringLiteral("11/12/2017"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("13:14"));
    const QString target = onDisk(QStringLiteral("/rootfs/usr/lib/libz.so.1"));
    const qint64 old = QDateTime(QDate(2002, 3, 4), QTime(5, 6, 7)).toSecsSinceEpoch();
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(Sandbox::writeFile(target, "library"));
        // Each pass starts from the old time again; otherwise mode 2 would find the stamp left by
        // mode 1.
        struct utimbuf times {time_t(old), time_t(old)};
        ASSERT_EQ(::utime(QFile::encodeName(target).constData(), &times), 0);
        openChunk(linkBody(LinkPath, QStringLiteral("libz.so.1")));
        context.dateTimeMode = mode;

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(chunk.install(package, context));
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
        if (mode == 0) {
            EXPECT_EQ(st.st_mtime % 60, 0);
            // Seconds are cut off, so the stamp may lie before the call: if before were 125, any
            // value from 120 on would pass.
            EXPECT_GE(qint64(st.st_mtime), before - before % 60);
            EXPECT_LE(qint64(st.st_mtime), after);
        } else if (mode == 1) {
            // The header text puts the month first, so 11/12/2017 is the 12th of November.
            EXPECT_EQ(qint64(st.st_mtime), QDateTime(QDate(2017, 11, 12), QTime(13, 14)).toSecsSinceEpoch());
        } else {
            EXPECT_EQ(qint64(st.st_mtime), old);
        }
    }
}

// A skipped link counts as a success. Its body is still reported in full, which keeps the progress
// in step with the total that countBytesToProcess() adds up.
TEST_F(LinkChunkTest, UnsatisfiedConditionCreatesNothingAndReportsTheBody)
{
    ConditionTable::setCondition(5, false);
    const QByteArray body = linkBody(LinkPath, QStringLiteral("libz.so.1"), 0, 5);
    openChunk(body);

    ASSERT_TRUE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo(onDisk(LinkPath)).isSymbolicLink());
    EXPECT_EQ(package.pos(), chunkEnd);
    EXPECT_EQ(notifier.reports, QList<qint64>{body.size()});
    EXPECT_EQ(installLogLines(), QStringList{QLatin1String("        condition [5] not satisfied for link creation: ") + LinkPath});
}

TEST_F(LinkChunkTest, LinkPathsOffTheRootFileSystemAreRefusedByBothWalks)
{
    // The first path names another partition, the second starts with /rootfs but leaves it through
    // "..", and the third only shares its first letters. Comparing the beginning of the string
    // would let the last two through.
    for (const QString &path : {QStringLiteral("/tarn_usr/lnk"), QStringLiteral("/rootfs/../tarn_usr/lnk"),
                                QStringLiteral("/rootfsX/lnk")}) {
        SCOPED_TRACE(path.toStdString());
        // Reopening the log for each path leaves just this path's two lines to compare.
        InstallLog::close(InstallLog::Suspended);
        ASSERT_TRUE(InstallLog::open(QString()));
        openChunk(linkBody(path, QStringLiteral("/rootfs/etc/x")));
        EXPECT_FALSE(chunk.checkWriteRequest(package, context));
        EXPECT_EQ(package.pos(), chunkEnd);
        // checkWriteRequest() has read the body, so the stream goes back to its start before
        // install.
        ASSERT_TRUE(package.seek(bodyStart));

        EXPECT_FALSE(chunk.install(package, context));

        // /rootfs/../tarn_usr/lnk resolves to this same place, so the check covers the first two
        // paths.
        EXPECT_FALSE(QFileInfo(onDisk(QStringLiteral("/tarn_usr/lnk"))).isSymbolicLink());
        EXPECT_FALSE(QFileInfo(onDisk(QStringLiteral("/rootfsX/lnk"))).isSymbolicLink());
        EXPECT_EQ(installLogLines(), (QStringList{QLatin1String("\t\tcan't determine if there is write requests for link ") +
                                               path + QLatin1String(" in partition not ext3."),
                                           QLatin1String("        can't create link ") + path +
                                               QLatin1String(" in partition not ext3.")}));
    }
    for (int id = 0; id < PartitionCount; ++id)
        EXPECT_FALSE(writeRequest(id));
    EXPECT_TRUE(notifier.reports.empty());
}

TEST_F(LinkChunkTest, WriteRequestMarksTheRootFileSystemUnlessTheConditionFails)
{
    ConditionTable::setCondition(1, false);
    // This path would be refused for its partition, so the true result shows that the condition is
    // looked at first.
    openChunk(linkBody(QStringLiteral("/tarn_usr/lnk"), QStringLiteral("x"), 0, 1));
    EXPECT_TRUE(chunk.checkWriteRequest(package, context));
    EXPECT_FALSE(writeRequest(TARN_USR));

    openChunk(linkBody(LinkPath, QStringLiteral("libz.so.1")));
    EXPECT_TRUE(chunk.checkWriteRequest(package, context));
    EXPECT_EQ(package.pos(), chunkEnd);
    for (int id = 0; id < PartitionCount; ++id)
        EXPECT_EQ(writeRequest(id), id == ROOTFS) << id;
    EXPECT_TRUE(installLogLines().isEmpty());
}

// Install logs what it is about to do, finds no parent directory and stops without making one.
TEST_F(LinkChunkTest, MissingLinkDirectoryFailsBeforeCreating)
{
    const QString path = QStringLiteral("/rootfs/nodir/lnk");
    openChunk(linkBody(path, QStringLiteral("x")));

    EXPECT_FALSE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(onDisk(QStringLiteral("/rootfs/nodir"))));
    EXPECT_EQ(installLogLines(), (QStringList{QLatin1String("        creating link ") + path + QLatin1String(" --> x"),
                                       QLatin1String("        invalid destination directory for link: '") +
                                           onDisk(path) + QLatin1Char('\''),
                                       QLatin1String("        error creating link ") + path + QLatin1String("->x")}));
}

TEST_F(LinkChunkTest, BytesToProcessIsTheBodySizeAndReadsNothing)
{
    const QByteArray body = linkBody(LinkPath, QStringLiteral("libz.so.1"));
    openChunk(body);

    ASSERT_TRUE(chunk.countBytesToProcess(package, context));

    EXPECT_EQ(bytesToProcessTotal(), body.size());
    // Counting takes the size from the chunk and leaves the body unread.
    EXPECT_EQ(package.pos(), bodyStart);
}

TEST_F(LinkChunkTest, VerifyLinkTellsMissingEntriesAndPlainFilesApart)
{
    const QString dir = onDisk(QStringLiteral("/rootfs/usr/lib"));
    ASSERT_TRUE(Sandbox::writeFile(dir + QStringLiteral("/plain"), "x"));
    ASSERT_EQ(::symlink("anywhere", QFile::encodeName(dir + QStringLiteral("/dangling")).constData()), 0);

    // The arguments are the link's path on disk, the expected target and whether that target must
    // exist. With an empty target the last one has no effect: the dangling link passes even with
    // true.
    EXPECT_FALSE(verifyLink(dir + QStringLiteral("/absent"), QString(), false));
    EXPECT_FALSE(verifyLink(dir + QStringLiteral("/plain"), QString(), false));
    // An empty expected target asks only for a link.
    EXPECT_TRUE(verifyLink(dir + QStringLiteral("/dangling"), QString(), true));

    EXPECT_EQ(installLogLines(), (QStringList{QLatin1String("            ERROR: link '") + dir +
                                           QLatin1String("/absent' doesn't exist."),
                                       QLatin1String("            ERROR: link '") + dir +
                                           QLatin1String("/plain' isn't a valid link file.")}));
}

TEST_F(LinkChunkTest, VerifyLinkListsTheDirectoryThroughPath)
{
    const QString dir = onDisk(QStringLiteral("/rootfs/usr/lib"));
    ASSERT_EQ(::symlink("anywhere", QFile::encodeName(dir + QStringLiteral("/dangling")).constData()), 0);
    // A fake ls that only fails is found on PATH. The link is really there, yet verifyLink() must
    // call it missing, because it relies on the listing and not on a file system call of its own.
    sandbox.addStandIn(QStringLiteral("ls"), QStringLiteral("#!/bin/sh\necho \"ls: no listing\" >&2\nexit 2\n"));

    EXPECT_FALSE(verifyLink(dir + QStringLiteral("/dangling"), QString(), false));

    const QStringList lines = installLogLines();
    // Stops the test before the indexing below can run past the end of a short log.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("            process stderr:"));
    EXPECT_TRUE(lines[1].endsWith(QLatin1String("ls: no listing"))) << lines[1].toStdString();
    EXPECT_EQ(lines.last(), QLatin1String("            ERROR: link '") + dir + QLatin1String("/dangling' doesn't exist."));
}

} // namespace
