/*
 * Installs directory chunks from small packages in a sandbox and checks the result on disk, in the
 * install log, in the progress reports and in the partition tables. A test encodes a body with
 * dirBody, passes it to openChunk, which leaves the stream on that body, and then calls one
 * operation of DirChunk. Where the stream ends is part of what is tested: install and
 * checkWriteRequest consume the chunk, while countBytesToProcess does not move. Conditions, header
 * texts and partition tables live outside the fixture, so they are set before the call.
 */
#include "installers/dir_chunk.h"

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


#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

namespace {

// The order of the calls is the layout of the body: four 16-bit fields, then the path with its
// terminator. "/rootfs/x" gives 8 + 9 + 1 = 18 bytes. A condition of -1 means that the chunk has
// none.
QByteArray dirBody(const QString &destination, quint16 mode = 0755, qint16 condition = -1, quint16 uid = 0,
                   quint16 gid = 0)
{
    BodyBuilder b;
    b.u16(uid).u16(gid).u16(mode).i16(condition).cstring(destination);
    return b.data();
}

// A failed stat is not reported; the struct stays zeroed and then fails the callers' S_ISDIR and
// mode checks.
struct stat statOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

class DirChunkTest : public ChunkInstallTest
{
protected:
    void SetUp() override
    {
        // Has FAT flags stored as an extended attribute that a test can read back, instead of
        // through the FAT ioctl.
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        ChunkInstallTest::SetUp();
    }

    // A package whose first chunk is the directory chunk, the stream on its body.
    void openChunk(const QByteArray &body)
    {
        package.close();
        // The chunk that follows keeps the end of the directory chunk apart from the end of the
        // package. Closing the package first lets a test call this in a loop.
        PackageWriter writer;
        writer.addChunk(DIR_CHUNK, body).addChunk(XML_CHUNK, QByteArray("next"));
        openFirstChunkOf(writer);
    }

    DirChunk chunk{&notifier};
};

TEST_F(DirChunkTest, CreatesMissingParentsAndGivesOnlyTheLastOneTheAttributes)
{
    const QString destination = QStringLiteral("/rootfs/opt/vex/data");
    // Owner and group differ so that swapped fields would show. Setting uid 321 while the parents
    // belong to uid 0 takes a process running as root.
    const QByteArray body = dirBody(destination, 0710, -1, 321, 654);
    openChunk(body);
    context.dateTimeMode = 2;

    ASSERT_TRUE(chunk.install(package, context));

    const struct stat leaf = statOf(onDisk(destination));
    EXPECT_TRUE(S_ISDIR(leaf.st_mode));
    EXPECT_EQ(leaf.st_mode & 07777, 0710u);
    EXPECT_EQ(leaf.st_uid, 321u);
    EXPECT_EQ(leaf.st_gid, 654u);
    for (const char *parent : {"/rootfs/opt", "/rootfs/opt/vex"}) {
        const struct stat st = statOf(onDisk(QLatin1String(parent)));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << parent;
        EXPECT_EQ(st.st_uid, 0u) << parent;
    }
    EXPECT_EQ(package.pos(), chunkEnd);
    // One report of the whole body, here 8 + 20 + 1 = 29 bytes; the chunk header and the fill are
    // not counted.
    EXPECT_EQ(notifier.reports, QList<qint64>{body.size()});
    EXPECT_EQ(installLogLines(), (QStringList{QStringLiteral("    creating dir /rootfs/opt/vex/data..."),
                                       QStringLiteral("    completed successfully.")}));
}

TEST_F(DirChunkTest, ExistingDirectoryIsAcceptedAndGetsTheAttributesAgain)
{
    const QString path = onDisk(QStringLiteral("/rootfs/etc"));
    ASSERT_TRUE(QDir().mkpath(path));
    ::chmod(QFile::encodeName(path).constData(), 0700);
    // The mode differs from the 0700 set above, so the final check passes only if install applies
    // attributes to a directory it did not create.
    openChunk(dirBody(QStringLiteral("/rootfs/etc"), 0755));
    context.dateTimeMode = 2;

    ASSERT_TRUE(chunk.install(package, context));

    EXPECT_EQ(statOf(path).st_mode & 07777, 0755u);
}

TEST_F(DirChunkTest, VfatDirectoryBecomesHidden)
{
    const QString destination = QStringLiteral("/tarn_sys/hidden");
    openChunk(dirBody(destination, 0x8000));
    context.dateTimeMode = 2;

    ASSERT_TRUE(chunk.install(package, context));

    // getxattr does not terminate what it copies; the zeroed buffer and the size less one keep the
    // word a valid C string.
    char word[16] = {};
    ASSERT_GT(::getxattr(QFile::encodeName(onDisk(destination)).constData(), "user.vex.fat_attributes", word,
                         sizeof word - 1),
              0);
    EXPECT_STREQ(word, "0x02");
}

TEST_F(DirChunkTest, DateFollowsTheDateTimeMode)
{
    setHeaderText(HeaderTextCreationDate, QStringLiteral("07/08/2018"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("09:10"));
    // An old time set beforehand tells an untouched directory (mode 2) from a stamped one. A
    // directory body has no date of its own that mode 2 could use.
    const qint64 old = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6)).toSecsSinceEpoch();
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        const QString destination = QStringLiteral("/rootfs/dated%1").arg(mode);
        const QString path = onDisk(destination);
        ASSERT_TRUE(QDir().mkpath(path));
        struct utimbuf times {time_t(old), time_t(old)};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
        openChunk(dirBody(destination));
        context.dateTimeMode = mode;

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(chunk.install(package, context));
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        const qint64 stamp = statOf(path).st_mtime;
        if (mode == 0) {
            // The current minute, seconds dropped.
            EXPECT_EQ(stamp % 60, 0);
            // The lower bound is rounded down as well: a run at 12:00:45 stamps 12:00:00, which is
            // earlier than "before".
            EXPECT_GE(stamp, before - before % 60);
            EXPECT_LE(stamp, after);
        } else if (mode == 1) {
            EXPECT_EQ(stamp, QDateTime(QDate(2018, 7, 8), QTime(9, 10)).toSecsSinceEpoch());
        } else {
            EXPECT_EQ(stamp, old);
        }
    }
}

TEST_F(DirChunkTest, UnsatisfiedConditionCreatesNothingAndStillReportsTheBody)
{
    ConditionTable::setCondition(7, false);
    const QByteArray body = dirBody(QStringLiteral("/rootfs/optional"), 0755, 7);
    openChunk(body);

    ASSERT_TRUE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(onDisk(QStringLiteral("/rootfs/optional"))));
    EXPECT_EQ(package.pos(), chunkEnd);
    // The skipped chunk reports the same size that countBytesToProcess adds, so the progress still
    // adds up to the total.
    EXPECT_EQ(notifier.reports, QList<qint64>{body.size()});
    EXPECT_EQ(installLogLines(), QStringList{QStringLiteral(
                              "        condition [7] not satisfied for dir creation: '/rootfs/optional'.")});
}

TEST_F(DirChunkTest, RefusalsReportNoProgress)
{
    struct Case {
        QString destination;
        QStringList lines;
    };
    // A regular file stands where the directory should go.
    ASSERT_TRUE(Sandbox::writeFile(onDisk(QStringLiteral("/rootfs/blocked")), "x"));
    const Case cases[] = {
        {QStringLiteral("/rootfs/blocked/sub"),
         {QStringLiteral("    creating dir /rootfs/blocked/sub..."),
          QStringLiteral("        error occured creating dir: '/rootfs/blocked/sub'.")}},
        {QStringLiteral("/rootfs/../escape"),
         {QStringLiteral("    creating dir /rootfs/../escape..."),
          QStringLiteral("        Invalid destination path for dir: '/rootfs/../escape'.")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        // Reopening the log gives each case its own lines; otherwise the second comparison would
        // also see those of the first.
        InstallLog::close(InstallLog::Suspended);
        ASSERT_TRUE(InstallLog::open(QString()));
        openChunk(dirBody(c.destination));

        EXPECT_FALSE(chunk.install(package, context));

        EXPECT_EQ(installLogLines(), c.lines);
    }
    EXPECT_FALSE(QFileInfo::exists(onDisk(QStringLiteral("/escape"))));
    EXPECT_TRUE(notifier.reports.empty());
}

TEST_F(DirChunkTest, WriteRequestConsumesTheChunk)
{
    struct Case {
        QString destination;
        qint16 condition;
        int marked; // -1: none
        bool result;
    };
    ConditionTable::setCondition(0, false);
    // Condition 0 is a real condition, unlike -1; when it is not satisfied the call succeeds and
    // marks nothing. The last path starts like a known partition but is refused for its parent
    // component.
    const Case cases[] = {
        {QStringLiteral("/bkp_pcm/x"), -1, BKP_PCM, true},
        {QStringLiteral("/rootfs/x"), 0, -1, true},
        {QStringLiteral("/other/x"), -1, -1, false},
        {QStringLiteral("/rootfs/../x"), -1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        resetPartitionTables();
        openChunk(dirBody(c.destination, 0755, c.condition));

        EXPECT_EQ(chunk.checkWriteRequest(package, context), c.result);

        // Holds for refused destinations too, so a walk can go on with the next chunk.
        EXPECT_EQ(package.pos(), chunkEnd);
        for (int id = 0; id < PartitionCount; ++id)
            EXPECT_EQ(writeRequest(id), id == c.marked) << id;
    }
    EXPECT_EQ(installLogLines(), (QStringList{QStringLiteral("\t\tunknown destination partition for dir /other/x"),
                                       QStringLiteral("\t\tunknown destination partition for dir /rootfs/../x")}));
}

TEST_F(DirChunkTest, BytesToProcessIsTheBodySizeAndReadsNothing)
{
    const QByteArray body = dirBody(QStringLiteral("/rootfs/x"));
    openChunk(body);

    ASSERT_TRUE(chunk.countBytesToProcess(package, context));

    EXPECT_EQ(bytesToProcessTotal(), body.size());
    EXPECT_EQ(package.pos(), bodyStart);
}

} // namespace
