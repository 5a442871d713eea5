// Packages built by the tool, installed by the installer's own phases.
#include "tool_fixture.h"

#include "package/chunk.h"

#include <QRandomGenerator>

namespace {

// The bytes depend on size and seed alone, so a test can call this again with the same arguments
// to get the expected content instead of keeping it.
QByteArray noise(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 7 == 0 ? 'x' : generator.bounded(256)); // partly compressible
    return data;
}

// A tree with what a real one holds: nesting, an empty directory, modes,
// owners, links (relative, absolute, dangling), a name with spaces.
void makeTree(ToolTest &, const QString &root, qint64 mtime)
{
    QDir().mkpath(root + QStringLiteral("/bin"));
    QDir().mkpath(root + QStringLiteral("/share/empty"));
    Sandbox::writeFile(root + QStringLiteral("/bin/run"), "#!/bin/sh\necho run\n");
    Sandbox::writeFile(root + QStringLiteral("/share/data file.txt"), noise(200000, 7));
    Sandbox::writeFile(root + QStringLiteral("/share/secret"), "s3cret\n");
    Sandbox::writeFile(root + QStringLiteral("/share/empty.txt"), "");
    ::chmod(QFile::encodeName(root + QStringLiteral("/bin/run")).constData(), 0755);
    ::chmod(QFile::encodeName(root + QStringLiteral("/share/secret")).constData(), 0600);
    ::chmod(QFile::encodeName(root + QStringLiteral("/share")).constData(), 0750);
    ::chown(QFile::encodeName(root + QStringLiteral("/share/secret")).constData(), 1234, 5678);
    // Resolved from bin, this reaches share/data file.txt inside the same tree, so it stays valid
    // after the tree is installed elsewhere.
    QFile::link(QStringLiteral("../share/data file.txt"), root + QStringLiteral("/bin/data"));
    // The installer checks an absolute target against the running system.
    QFile::link(QStringLiteral("/etc/passwd"), root + QStringLiteral("/bin/absolute"));
    QFile::link(QStringLiteral("missing"), root + QStringLiteral("/bin/dangling"));
    // Times are set last, because creating a file or link changes the modification time of its
    // directory. The iterator does not visit the root itself, and treeDifferences does not compare
    // it either.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // utime follows links: it would try to change /etc/passwd through bin/absolute, and
        // bin/dangling leads nowhere.
        if (!QFileInfo(path).isSymLink())
            setTimes(path, mtime);
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RoundTripTest : public ToolTest
{
};

TEST_F(RoundTripTest, EveryChunkKindInstallsAsItsManifestDescribes)
{
    writeSource(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
    writeSource(QStringLiteral("yes.sh"), "#!/bin/sh\nexit 0\n");
    writeSource(QStringLiteral("no.sh"), "#!/bin/sh\nexit 1\n");
    writeSource(QStringLiteral("uImage.service"), noise(5000, 1));
    writeSource(QStringLiteral("uImage.user"), noise(7001, 2));
    writeSource(QStringLiteral("app.conf"), "key=value\n");
    writeSource(QStringLiteral("values.bin"), noise(3, 3));
    writeSource(QStringLiteral("post_tar.sh"), "#!/bin/sh\ntouch ../post_tar_ran\n");
    makeTree(*this, src(QStringLiteral("tree")), 1612325106);

    build(writeManifest(QStringLiteral(
        "  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
        "  <script name=\"yes.sh\" source=\"src/yes.sh\" condition=\"0\"/>\n"
        "  <script name=\"no.sh\" source=\"src/no.sh\" condition=\"1\"/>\n"
        "  <sysfile kind=\"service-kernel\" source=\"src/uImage.service\"/>\n"
        "  <sysfile kind=\"user-kernel\" source=\"src/uImage.user\"/>\n"
        "  <dir path=\"/rootfs/opt/app/etc\" uid=\"12\" gid=\"34\" mode=\"0750\"/>\n"
        "  <dir path=\"/tarn_usr/data\" fat=\"archive hidden\"/>\n"
        "  <file source=\"src/app.conf\" destination=\"/rootfs/opt/app/etc/app.conf\" uid=\"1234\" gid=\"5678\" mode=\"0640\"/>\n"
        "  <file source=\"src/app.conf\" destination=\"/rootfs/opt/app/etc/when-yes\" condition=\"0\"/>\n"
        "  <file source=\"src/app.conf\" destination=\"/rootfs/opt/app/etc/when-no\" condition=\"1\"/>\n"
        "  <file source=\"src/values.bin\" destination=\"/tarn_usr/data/values.bin\" fat=\"read-only\"/>\n"
        "  <link path=\"/rootfs/opt/app/app.conf\" target=\"etc/app.conf\" uid=\"7\" gid=\"8\" check-target=\"yes\"/>\n"
        "  <link path=\"/rootfs/opt/app/never\" target=\"etc/app.conf\" condition=\"1\"/>\n"
        "  <tar source=\"src/tree\" destination=\"/rootfs/opt/tree\" compression=\"gzip\" post-tar=\"src/post_tar.sh\"\n"
        "       preserve-owners=\"yes\"/>\n")));
    QDir().mkpath(emmc(QStringLiteral("/rootfs/opt/tree")));

    ASSERT_TRUE(install(package(), 2)) << str(installLog);

    EXPECT_EQ(treeDifferences(src(QStringLiteral("tree")), emmc(QStringLiteral("/rootfs/opt/tree")), true), QStringList());
    EXPECT_TRUE(QFile::exists(emmc(QStringLiteral("/rootfs/opt/post_tar_ran"))));

    const QString conf = emmc(QStringLiteral("/rootfs/opt/app/etc/app.conf"));
    EXPECT_EQ(Sandbox::readFile(conf), QStringLiteral("key=value\n"));
    const struct stat confInfo = lstatOf(conf);
    EXPECT_EQ(confInfo.st_mode & 07777, 0640u);
    EXPECT_EQ(confInfo.st_uid, 1234u);
    EXPECT_EQ(confInfo.st_gid, 5678u);
    const struct stat etc = lstatOf(emmc(QStringLiteral("/rootfs/opt/app/etc")));
    EXPECT_EQ(etc.st_mode & 07777, 0750u);
    EXPECT_EQ(etc.st_uid, 12u);
    EXPECT_EQ(etc.st_gid, 34u);
    // Without a mode in the manifest a file keeps the one of its source.
    EXPECT_EQ(lstatOf(emmc(QStringLiteral("/rootfs/opt/app/etc/when-yes"))).st_mode & 07777,
              lstatOf(src(QStringLiteral("app.conf"))).st_mode & 07777);
    EXPECT_FALSE(QFile::exists(emmc(QStringLiteral("/rootfs/opt/app/etc/when-no"))));

    const QString link = emmc(QStringLiteral("/rootfs/opt/app/app.conf"));
    EXPECT_EQ(QFile::symLinkTarget(link), conf);
    EXPECT_EQ(lstatOf(link).st_uid, 7u);
    EXPECT_EQ(lstatOf(link).st_gid, 8u);
    EXPECT_FALSE(QFileInfo(emmc(QStringLiteral("/rootfs/opt/app/never"))).isSymLink());

    EXPECT_EQ(fatXattr(emmc(QStringLiteral("/tarn_usr/data"))), QStringLiteral("0x22"));
    EXPECT_EQ(fatXattr(emmc(QStringLiteral("/tarn_usr/data/values.bin"))), QStringLiteral("0x01"));
    EXPECT_EQ(Sandbox::readFile(emmc(QStringLiteral("/tarn_usr/data/values.bin"))).toLatin1(), noise(3, 3));

    EXPECT_EQ(Sandbox::readFile(emmc(QStringLiteral("/service/uImage"))).toLatin1(), noise(5000, 1));
    EXPECT_EQ(Sandbox::readFile(emmc(QStringLiteral("/kernel/uImage"))).toLatin1(), noise(7001, 2));
    EXPECT_EQ(Sandbox::readFile(ScriptDir() + QStringLiteral("/pre.sh")), QStringLiteral("#!/bin/sh\nexit 0\n"));
}

// Every compression and cipher the tool writes, at the sizes where the
// encoders change their framing: nothing, exactly one cipher segment, one
// segment and a bit, and several zlib blocks.
struct PayloadCase {
    // Both texts go unchanged into the manifest's compression and cipher attributes, and also make
    // up the test's name.
    const char *compression;
    const char *cipher;
};

// gtest finds this by argument lookup when it describes a parameter; by default it would show the
// bytes of the two pointers.
void PrintTo(const PayloadCase &c, std::ostream *os) { *os << c.compression << '/' << c.cipher; }

class PayloadRoundTripTest : public ToolTest, public ::testing::WithParamInterface<PayloadCase>
{
};

TEST_P(PayloadRoundTripTest, InstalledFilesEqualTheirSources)
{
    // 65560 leaves 24 bytes for a second segment. The last size is 2088970: two runs of 1044480
    // bytes and ten more.
    const int sizes[] = {0, 65536, 65560, 2 * 1044480 + 10};
    QString entries;
    for (int size : sizes) {
        // The size is also the seed, so the files differ in content as well as in length, and one
        // package carries all four.
        writeSource(QStringLiteral("f%1").arg(size), noise(size, quint32(size)));
        // %1 stands twice in the text and the first arg fills both places; the call with two texts
        // then takes %2 and %3.
        entries += QStringLiteral("  <file source=\"src/f%1\" destination=\"/rootfs/f%1\" compression=\"%2\" cipher=\"%3\"/>\n")
                       .arg(size)
                       .arg(QLatin1String(GetParam().compression), QLatin1String(GetParam().cipher));
    }
    build(writeManifest(entries));
    ASSERT_TRUE(install(package(), 0)) << str(installLog);
    for (int size : sizes) {
        // The leading slash joins the name to the install path; mid(1) removes it for src, so
        // "/f0" becomes "f0".
        const QString name = QStringLiteral("/f%1").arg(size);
        EXPECT_EQ(Sandbox::readFile(emmc(QStringLiteral("/rootfs")) + name), Sandbox::readFile(src(name.mid(1))))
            << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, PayloadRoundTripTest,
                         ::testing::Values(PayloadCase{"none", "none"}, PayloadCase{"zlib", "none"},
                                           PayloadCase{"none", "blowfish"}, PayloadCase{"none", "des"},
                                           PayloadCase{"flac", "none"}, PayloadCase{"flac", "blowfish"},
                                           PayloadCase{"flac", "des"}),
                         [](const ::testing::TestParamInfo<PayloadCase> &info) {
                             // gtest allows letters, digits and underscores in a parameter's name,
                             // so the slash used by PrintTo cannot serve here.
                             return std::string(info.param.compression) + "_" + info.param.cipher;
                         });

// Which time each kind of entry gets in each date/time mode.
class DateTimeRoundTripTest : public ToolTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(DateTimeRoundTripTest, EntriesCarryTheTimeOfTheirMode)
{
    const int mode = GetParam();
    const qint64 sourceTime = 1612325106; // 2021-02-03, not on a minute
    writeSource(QStringLiteral("file"), "content\n");
    makeTree(*this, src(QStringLiteral("tree")), sourceTime);
    build(writeManifest(QStringLiteral(
        "  <dir path=\"/rootfs/stamped\"/>\n"
        "  <file source=\"src/file\" destination=\"/rootfs/file\" date=\"01/15/2020\" time=\"08:30\"/>\n"
        "  <tar source=\"src/tree\" destination=\"/rootfs/tree\" preserve-owners=\"yes\"/>\n")));
    QDir().mkpath(emmc(QStringLiteral("/rootfs/tree")));

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(install(package(), mode)) << str(installLog);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const qint64 created = localTime(QStringLiteral("03/04/2021"), QStringLiteral("05:06"));
    const auto stampedNow = [&](const QString &path) {
        const qint64 t = lstatOf(path).st_mtime;
        return t % 60 == 0 && t >= before - 60 && t <= after;
    };

    const qint64 file = lstatOf(emmc(QStringLiteral("/rootfs/file"))).st_mtime;
    const QString dir = emmc(QStringLiteral("/rootfs/stamped"));
    const QString treeFile = emmc(QStringLiteral("/rootfs/tree/share/data file.txt"));
    const QString treeDir = emmc(QStringLiteral("/rootfs/tree/share/empty"));
    switch (mode) {
    case 0:
        EXPECT_TRUE(file >= before && file <= after); // the time of its writing
        EXPECT_TRUE(stampedNow(dir));
        EXPECT_TRUE(stampedNow(treeFile));
        EXPECT_TRUE(stampedNow(treeDir));
        break;
    case 1:
        EXPECT_EQ(file, created);
        EXPECT_EQ(lstatOf(dir).st_mtime, created);
        EXPECT_EQ(lstatOf(treeFile).st_mtime, created);
        EXPECT_EQ(lstatOf(treeDir).st_mtime, created);
        break;
    default:
        EXPECT_EQ(file, localTime(QStringLiteral("01/15/2020"), QStringLiteral("08:30")));
        EXPECT_NE(lstatOf(dir).st_mtime, created);
        EXPECT_EQ(treeDifferences(src(QStringLiteral("tree")), emmc(QStringLiteral("/rootfs/tree")), true), QStringList());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DateTimeRoundTripTest, ::testing::Values(0, 1, 2));

TEST_F(RoundTripTest, SplitPackageInstallsFromItsFirstVolume)
{
    writeSource(QStringLiteral("big"), noise(300000, 9));
    makeTree(*this, src(QStringLiteral("tree")), 1612325106);
    build(writeManifest(QStringLiteral("  <file source=\"src/big\" destination=\"/rootfs/big\" compression=\"zlib\"/>\n"
                                       "  <tar source=\"src/tree\" destination=\"/rootfs/tree\" compression=\"bzip2\"\n"
                                       "       preserve-owners=\"yes\"/>\n")),
          {QStringLiteral("--volume-size"), QStringLiteral("64K")});
    ASSERT_TRUE(QFile::exists(package(QStringLiteral("update.pkg.004"))));
    EXPECT_FALSE(QFile::exists(package()));
    QDir().mkpath(emmc(QStringLiteral("/rootfs/tree")));

    ASSERT_TRUE(install(package(QStringLiteral("update.pkg.001")), 2)) << str(installLog);
    EXPECT_EQ(Sandbox::readFile(emmc(QStringLiteral("/rootfs/big"))).toLatin1(), noise(300000, 9));
    EXPECT_EQ(treeDifferences(src(QStringLiteral("tree")), emmc(QStringLiteral("/rootfs/tree")), true), QStringList());
}

} // namespace
