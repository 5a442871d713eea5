/*
 * Checks how an eight-byte attribute block is read, applied to files and paired with date stamps.
 * A block is decoded from raw bytes or through a BodyReader; applyAttributes then sets mode and
 * owner on ext3, or a FAT attribute word on VFAT, as its last argument selects. Date texts come
 * from the clock, the package header or an entry; stampFor picks among them by mode and
 * setFileDateTime writes them to the file. The log and the header texts are reached through static
 * or free functions, so the fixture opens and closes the log, and tests that set header texts
 * blank them again.
 */
#include "installers/install_attributes.h"

#include "core/install_log.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "support/log_lines.h"
#include "support/qt_print.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Gives tests an open install log to read lines from and a sandbox for the files they change.
// gtest builds a new fixture object for each test, so no sandbox is reused.
class AttributesTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(InstallLog::open(QString())); }
    void TearDown() override { InstallLog::close(InstallLog::Suspended); }

    // Uses EXPECT, not ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void. A failed write is therefore reported, but the test goes on with the path.
    QString makeFile(const QString &relative) const
    {
        const QString path = sandbox.emmc() + relative;
        EXPECT_TRUE(Sandbox::writeFile(path, "x"));
        return path;
    }

    // Leaves condition at its default of -1, since these tests exercise only the owner and mode
    // fields.
    static InstallAttributes withMode(quint16 mode, quint16 uid = 0, quint16 gid = 0)
    {
        InstallAttributes a;
        a.uid = uid;
        a.gid = gid;
        a.mode = mode;
        return a;
    }

    // Uses lstat so that a symbolic link reports its own owner and type, not those of its target.
    static struct stat lstatOf(const QString &path)
    {
        struct stat st = {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st;
    }

    Sandbox sandbox;
};

TEST(InstallAttributes, ReadsTheLittleEndianBlock)
{
    const InstallAttributes defaults;
    EXPECT_EQ(defaults.uid, 0);
    EXPECT_EQ(defaults.gid, 0);
    EXPECT_EQ(defaults.mode, 0);
    EXPECT_EQ(defaults.condition, -1);

    // Low byte first: 34 12 gives 0x1234 and ED 41 gives 0x41ED. The condition is signed, so 00 80
    // is 0x8000 and reads as -32768. The FAT flags are the high byte of the mode, here 0x41.
    const char raw[] = {char(0xFF), char(0xFF), 0x34, 0x12, char(0xED), 0x41, 0x00, char(0x80)};
    const InstallAttributes a = InstallAttributes::fromBytes(raw);
    EXPECT_EQ(a.uid, 0xFFFF);
    EXPECT_EQ(a.gid, 0x1234);
    EXPECT_EQ(a.mode, 0x41ED);
    EXPECT_EQ(a.condition, -32768);
    EXPECT_EQ(a.fatFlags(), 0x41);
}

TEST(InstallAttributes, ReadsFromABodyWithoutCrossingItsEnd)
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("body.bin"));
    // Fourteen bytes: a complete block of eight, then one of six that lacks its condition. In the
    // first, e803 is 1000, 0a00 is 10, a481 is 0x81A4 or octal 0100644, and 0300 is 3.
    ASSERT_TRUE(Sandbox::writeFile(path, QByteArray::fromHex("e8030a00a4810300e8030a00a481")));
    CompositeFile package;
    package.setFileName(path);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));

    BodyReader body(package, 8);
    InstallAttributes a;
    ASSERT_TRUE(InstallAttributes::read(body, a));
    EXPECT_EQ(a.uid, 1000);
    EXPECT_EQ(a.gid, 10);
    EXPECT_EQ(a.mode, 0100644);
    EXPECT_EQ(a.condition, 3);

    // The reader may take six bytes, two short of a block, so read must return false and leave the
    // condition at -1.
    BodyReader shortBody(package, 6);
    InstallAttributes untouched;
    EXPECT_FALSE(InstallAttributes::read(shortBody, untouched));
    EXPECT_EQ(untouched.condition, -1);
}

TEST(InstallAttributes, AnEntryStartsOnVfatWithNoCondition)
{
    const ChunkEntry entry;
    EXPECT_FALSE(entry.onExt3);
    EXPECT_EQ(entry.byteTotal, 0u);
    EXPECT_EQ(entry.attributes.condition, -1);
}

TEST_F(AttributesTest, Ext3SetsModeThenOwnerWithoutFollowingLinks)
{
    const QString file = makeFile(QStringLiteral("/rootfs/app"));
    ASSERT_TRUE(applyAttributes(file, withMode(0751, 65535, 1234), true));
    struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, 65535u); // 0xFFFF is a real id, not "keep"
    EXPECT_EQ(st.st_gid, 1234u);

    const QString link = sandbox.emmc() + QStringLiteral("/rootfs/link");
    ASSERT_TRUE(QFile::link(file, link));
    // ModeUnchanged skips the mode step, so this call changes only the owner of the link itself.
    ASSERT_TRUE(applyAttributes(link, withMode(InstallAttributes::ModeUnchanged, 65535, 65535), true));
    st = lstatOf(link);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 65535u);
    EXPECT_EQ(st.st_gid, 65535u);
    // The group is the telling value: had the link been followed, the file's group would now be
    // 65535 instead of 1234. The user id was 65535 in both calls and proves nothing here.
    st = lstatOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_TRUE(installLogLines().isEmpty());
}

TEST_F(AttributesTest, Ext3ModeUnchangedKeepsThePermissions)
{
    const QString file = makeFile(QStringLiteral("/rootfs/data"));
    // 0600 is set first so that a mode wrongly taken from 0xFFFF would show, because its
    // permission bits would be 07777.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    ASSERT_TRUE(applyAttributes(file, withMode(0xFFFF, 65535, 7), true));
    const struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65535u);
    EXPECT_EQ(st.st_gid, 7u);
}

TEST_F(AttributesTest, Ext3FailuresNameTheStepThatFailed)
{
    // Nothing exists at this path, so the first step tried is the one that fails. Mode 0644 makes
    // that the mode step; 0xFFFF skips it and the ownership step fails instead.
    const QString missing = sandbox.emmc() + QStringLiteral("/rootfs/missing");
    EXPECT_FALSE(applyAttributes(missing, withMode(0644), true));
    EXPECT_EQ(joined(installLogLines()), "            failed setting ext3 attributes.");

    EXPECT_FALSE(applyAttributes(missing, withMode(0xFFFF), true));
    // The log still holds the line from the first call, so the comparison starts at the second.
    EXPECT_EQ(joined(installLogLines().mid(1)), "            failed setting ext3 user and group ID.");
}

// One row of the table: the mode given, the FAT word expected from it, and the same word as the
// text stored in the extended attribute.
struct FatCase {
    quint16 mode;
    quint32 word;
    const char *xattr;
};

// gtest finds this overload by argument type and uses it to print the parameter. Padding to four
// digits shows 0x00FF as 0x00ff.
void PrintTo(const FatCase &c, std::ostream *os)
{
    *os << "mode 0x" << QByteArray::number(c.mode, 16).rightJustified(4, '0').constData();
}

class FatWord : public AttributesTest, public ::testing::WithParamInterface<FatCase>
{
};

TEST_P(FatWord, StoresTheWordBuiltFromTheHighModeByte)
{
    const FatCase &c = GetParam();
    // For 0xB0AA the high byte is 0xB0, that is 0x80, 0x20 and 0x10. They map to 0x02, 0x01 and
    // 0x20, which together make 0x23.
    EXPECT_EQ(fatAttributeWord(quint8(c.mode >> 8)), c.word);

    // With this setting the word is stored as a user attribute, so the test can read it back
    // without a FAT file system.
    sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
    const QString file = makeFile(QStringLiteral("/boot/logo.bmp"));
    // uid and gid play no part on VFAT
    ASSERT_TRUE(applyAttributes(file, withMode(c.mode, 65535, 65535), false));
    // getxattr adds no terminating zero. The buffer starts zeroed and its last byte is held back,
    // so value can be compared as a C string.
    char value[16] = {};
    const ssize_t n = ::getxattr(QFile::encodeName(file).constData(), "user.vex.fat_attributes", value,
                                 sizeof(value) - 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(value, c.xattr);
    EXPECT_EQ(lstatOf(file).st_uid, 0u);
}

// The rows with one high bit fix the mapping bit by bit, and 0xF000 joins them: 0x20, 0x01, 0x04
// and 0x02 make 0x27. 0x00FF and 0x0FFF show that the lower twelve bits add nothing.
INSTANTIATE_TEST_SUITE_P(Table, FatWord,
                         ::testing::Values(FatCase{0xF000, 0x27, "0x27"}, FatCase{0x00FF, 0x00, "0x00"},
                                           FatCase{0x1000, 0x20, "0x20"}, FatCase{0x2000, 0x01, "0x01"},
                                           FatCase{0x4000, 0x04, "0x04"}, FatCase{0x8000, 0x02, "0x02"},
                                           FatCase{0x0FFF, 0x00, "0x00"}, FatCase{0xB0AA, 0x23, "0x23"}));

TEST_F(AttributesTest, VfatWordReplacesTheEarlierOne)
{
    sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
    const QString dir = sandbox.emmc() + QStringLiteral("/tarn_usr");
    ASSERT_TRUE(applyAttributes(dir, withMode(0xF000), false));
    // The second word must overwrite the first: merging the two would leave 0x27 in place of 0x00.
    ASSERT_TRUE(applyAttributes(dir, withMode(0x0000), false));
    char value[16] = {};
    ASSERT_GT(::getxattr(QFile::encodeName(dir).constData(), "user.vex.fat_attributes", value, 15), 0);
    EXPECT_STREQ(value, "0x00");
}

TEST_F(AttributesTest, VfatFailures)
{
    // A path that does not open fails without a line, in both forms.
    const QString missing = sandbox.emmc() + QStringLiteral("/boot/missing");
    EXPECT_FALSE(applyAttributes(missing, withMode(0xF000), false));
    sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
    EXPECT_FALSE(applyAttributes(missing, withMode(0xF000), false));
    EXPECT_TRUE(installLogLines().isEmpty());

    // User attributes are refused on device nodes.
    EXPECT_FALSE(applyAttributes(QStringLiteral("/dev/null"), withMode(0xF000), false));
    EXPECT_EQ(joined(installLogLines()), "            failed setting VFAT attributes.");

    // Without the setting the FAT ioctl is used, which this file system does not know.
    sandbox.setEnv("VEX_FAT_ATTRIBUTES", QString());
    const QString file = makeFile(QStringLiteral("/boot/logo.bmp"));
    EXPECT_FALSE(applyAttributes(file, withMode(0xF000), false));
    // Two equal lines: one from /dev/null above and one from this file.
    EXPECT_EQ(joined(installLogLines()), joined({"            failed setting VFAT attributes.",
                                          "            failed setting VFAT attributes."}));
    // A null buffer of size zero only asks for the length. A negative result means the attribute
    // is absent, so the failed ioctl did not fall back to it.
    EXPECT_LT(::getxattr(QFile::encodeName(file).constData(), "user.vex.fat_attributes", nullptr, 0), 0);
}

TEST_F(AttributesTest, SetsBothTimesToTheMinuteInLocalTime)
{
    const QString file = makeFile(QStringLiteral("/rootfs/stamped"));
    EXPECT_TRUE(setFileDateTime(file, QStringLiteral("12/31/2023"), QStringLiteral("23:59")));
    // A QDateTime made from a date and a time is in local time with zero seconds, which is what
    // both stamps must equal.
    const qint64 expected = QDateTime(QDate(2023, 12, 31), QTime(23, 59)).toSecsSinceEpoch();
    const struct stat st = lstatOf(file);
    EXPECT_EQ(st.st_mtime, expected);
    EXPECT_EQ(st.st_atime, expected);
    EXPECT_EQ(joined(installLogLines()),
              ("            setting date time: 12/31/2023 - 23:59 to: '" + file + "'.").toStdString());
}

TEST_F(AttributesTest, UnreadableTextsOrPathsLeaveTheTimes)
{
    const QString file = makeFile(QStringLiteral("/rootfs/kept"));
    const time_t before = lstatOf(file).st_mtime;
    // The month comes first, so 31/12/2023 asks for month 31 and is refused. 24:00 fails in the
    // same way because hours end at 23.
    EXPECT_FALSE(setFileDateTime(file, QStringLiteral("31/12/2023"), QStringLiteral("23:59")));
    EXPECT_FALSE(setFileDateTime(file, QStringLiteral("12/31/2023"), QStringLiteral("24:00")));
    EXPECT_EQ(lstatOf(file).st_mtime, before);
    const QString missing = sandbox.emmc() + QStringLiteral("/rootfs/missing");
    EXPECT_FALSE(setFileDateTime(missing, QStringLiteral("01/02/2020"), QStringLiteral("03:04")));
    // The line is written whatever the outcome.
    EXPECT_EQ(installLogLines().size(), 3);
    EXPECT_EQ(installLogLines().last(), "            setting date time: 01/02/2020 - 03:04 to: '" + missing + "'.");
}

// A 32-bit time_t (Debian's armhf ABI) ends in January 2038: a later stamp
// leaves the entry's time as it is instead of wrapping to 1901.
TEST_F(AttributesTest, StampsAfter2038NeedA64BitTimeT)
{
    const QString file = makeFile(QStringLiteral("/rootfs/later"));
    const time_t before = lstatOf(file).st_mtime;
    const bool set = setFileDateTime(file, QStringLiteral("06/01/2040"), QStringLiteral("12:00"));
    // The size of time_t on the build target decides which result is right, so the test holds on
    // both kinds of platform.
    if (sizeof(time_t) >= 8) {
        EXPECT_TRUE(set);
        EXPECT_EQ(qint64(lstatOf(file).st_mtime), QDateTime(QDate(2040, 6, 1), QTime(12, 0)).toSecsSinceEpoch());
    } else {
        EXPECT_FALSE(set);
        EXPECT_EQ(lstatOf(file).st_mtime, before);
    }
}

TEST_F(AttributesTest, NowTextsStampTheCurrentMinute)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const DateTimeTexts now = nowDateTimeTexts();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4}$")).match(now.date).hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$")).match(now.time).hasMatch());

    const QString file = makeFile(QStringLiteral("/rootfs/now"));
    ASSERT_TRUE(setFileDateTime(file, now.date, now.time));
    const qint64 stamp = lstatOf(file).st_mtime;
    EXPECT_EQ(stamp % 60, 0);
    // Seconds are dropped, so the stamp may lie up to 59 seconds before the first reading:
    // 12:00:59 becomes 12:00:00. The second reading bounds it from above, even if the minute
    // changed in between.
    EXPECT_GT(stamp, before - 60);
    EXPECT_LE(stamp, after);
}

TEST(InstallAttributes, PackageCreationTextsComeFromTheHeader)
{
    setHeaderText(HeaderTextCreationDate, QStringLiteral("05/06/2021"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("07:08"));
    const DateTimeTexts created = packageCreationDateTimeTexts();
    EXPECT_EQ(created.date, QStringLiteral("05/06/2021"));
    EXPECT_EQ(created.time, QStringLiteral("07:08"));
    // The header texts outlive this test, so they are blanked again for whichever test runs next.
    setHeaderText(HeaderTextCreationDate, QString());
    setHeaderText(HeaderTextCreationTime, QString());
}

TEST(InstallAttributes, EachModeStampsEachKindOfEntryWithItsTime)
{
    setHeaderText(HeaderTextCreationDate, QStringLiteral("05/06/2021"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("07:08"));
    const DateTimeTexts recorded{QStringLiteral("01/02/2003"), QStringLiteral("04:05")};
    // Keeps means that stampFor returns false and leaves the file's time alone. The other values
    // name the source that the texts must come from.
    enum Expect { Keeps, Now, Created, Recorded };
    struct Case {
        int mode;
        StampedEntry entry;
        Expect expect;
    };
    // Modes 0 and 2 treat files and other entries differently, while mode 1 gives both the
    // creation time. Modes 3 and -1 lie outside the known values and stamp nothing.
    const Case cases[] = {
        {0, StampedEntry::File, Keeps},     {0, StampedEntry::Other, Now},
        {1, StampedEntry::File, Created},   {1, StampedEntry::Other, Created},
        {2, StampedEntry::File, Recorded},  {2, StampedEntry::Other, Keeps},
        {3, StampedEntry::File, Keeps},     {-1, StampedEntry::Other, Keeps},
    };
    for (const Case &c : cases) {
        DateTimeTexts stamp;
        const bool stamped = stampFor(c.mode, c.entry, recorded, stamp);
        // Adds the row to the message of a check that fails below, since the rows share the same
        // lines of code.
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.entry == StampedEntry::File ? " file" : " other"));
        EXPECT_EQ(stamped, c.expect != Keeps);
        if (c.expect == Created) {
            EXPECT_EQ(stamp.date + stamp.time, QStringLiteral("05/06/202107:08"));
        } else if (c.expect == Recorded) {
            EXPECT_EQ(stamp.date + stamp.time, QStringLiteral("01/02/200304:05"));
        } else if (c.expect == Now) {
            // Only the date is compared, because the minute may change between the two readings of
            // the clock.
            EXPECT_EQ(stamp.date, nowDateTimeTexts().date);
        }
    }
    setHeaderText(HeaderTextCreationDate, QString());
    setHeaderText(HeaderTextCreationTime, QString());
}

} // namespace
