// A package is outside input. One rich, valid package is built with the
// packaging tool's library; variants of it are truncated, have single bytes
// changed or chunk sizes replaced, and each runs the install phases in the
// install sequence's order in a fresh sandbox. None may crash, hang or write
// outside its sandbox, and each failure ends with a line in the install log.
#include "package/chunk.h"
#include "support/package_variants.h"
#include "support/phase_driver.h"
#include "support/rich_package.h"
#include "support/sandbox.h"
#include "support/variant_watch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::string str(const QString &text) { return text.toStdString(); }

class DamagedPackageTest : public ::testing::Test
{
protected:
    // GoogleTest reports the tests of a suite whose SetUpTestSuite fails as
    // skipped, which ctest counts as no failure; so a failure here is kept and
    // fails every test in SetUp.
    static void SetUpTestSuite() { setupFailure = prepareSuite(); }

    // Empty when the shared package and directories are ready, else why not.
    static QString prepareSuite()
    {
        sources = std::make_unique<QTemporaryDir>();
        if (!sources->isValid())
            return QStringLiteral("no temporary directory for the sources");
        QString error;
        if (!buildRichPackage(sources->path(), package, error))
            return QStringLiteral("building the package failed: ") + error;
        chunks = chunksOf(package);
        if (chunks.size() < 20)
            return QStringLiteral("the package has %1 chunks, expected at least 20").arg(chunks.size());
        const QString failure = driver.setUp();
        if (!failure.isEmpty())
            return failure;
        watchFatalSignals(true);
        return {};
    }

    static void TearDownTestSuite()
    {
        watchFatalSignals(false);
        driver.tearDown();
        sources.reset();
        package.clear();
        chunks.clear();
    }

    void SetUp() override { ASSERT_TRUE(setupFailure.isEmpty()) << "fixture: " << str(setupFailure); }

    // Runs every variant and fails once per variant that breaks a rule.
    static void runAll(const std::vector<Variant> &variants)
    {
        ASSERT_FALSE(variants.empty());
        HangWatch watch;
        // UBSan ends the program without a callback: VEX_DAMAGED_TRACE=1 prints every variant.
        const bool trace = qEnvironmentVariableIsSet("VEX_DAMAGED_TRACE");
        // Under emulation a sample keeps the run within CI's time:
        // VEX_DAMAGED_STRIDE=N runs every Nth variant (scripts/test-cross sets 4).
        const size_t stride = size_t(std::max(1, qEnvironmentVariableIntValue("VEX_DAMAGED_STRIDE")));
        int failed = 0;
        int installed = 0;
        size_t ran = 0;
        for (size_t i = 0; i < variants.size(); i += stride, ++ran) {
            const Variant &variant = variants[i];
            setCurrentVariant(variant.name());
            if (trace)
                std::fprintf(stderr, "variant: %s\n", currentVariant());
            // Every date/time mode in turn: each stamps entries its own way.
            const Outcome outcome = driver.install(variant.apply(package), int(i % 3));
            watch.progressed();
            installed += outcome.installed ? 1 : 0;
            // The valid package links only inside the tree; a damaged one must not link out either.
            QStringList problems = outcome.problems;
            if (!outcome.leavingLinks.isEmpty())
                problems << QStringLiteral("links leading out of the sandbox: ") +
                                outcome.leavingLinks.join(QStringLiteral(", "));
            if (!problems.isEmpty()) {
                ++failed;
                ADD_FAILURE() << variant.name() << " (stopped in " << str(outcome.failedPhase) << "):\n    "
                              << str(problems.join(QStringLiteral("\n    ")));
            }
            if (failed >= 20)
                FAIL() << "stopping after 20 failing variants";
        }
        setCurrentVariant("none");
        std::printf("[ damaged  ] %zu of %zu variants, %d installed in full, %d broke a rule\n", ran, variants.size(),
                    installed, failed);
    }

    static std::unique_ptr<QTemporaryDir> sources;
    static QByteArray package;
    static QList<ChunkSpan> chunks;
    static PhaseDriver driver;
    static QString setupFailure;
};

std::unique_ptr<QTemporaryDir> DamagedPackageTest::sources;
QByteArray DamagedPackageTest::package;
QList<ChunkSpan> DamagedPackageTest::chunks;
PhaseDriver DamagedPackageTest::driver;
QString DamagedPackageTest::setupFailure;

TEST_F(DamagedPackageTest, UndamagedPackageInstallsEverythingInEveryDateTimeMode)
{
    static const std::pair<const char *, const char *> installed[] = {
        {"/boot/MLO", "images/MLO"},
        {"/boot/u-boot.bin", "images/u-boot.bin"},
        {"/service/uImage", "images/service-uImage"},
        {"/service/vex-pkg-launcher.xml", "images/launcher.xml"},
        {"/kernel/uImage", "images/uImage"},
        {"/rootfs/opt/vex/plain.bin", "files/plain.bin"},
        {"/rootfs/opt/vex/blowfish.bin", "files/blowfish.bin"},
        {"/tarn_usr/reports/des.bin", "files/des.bin"},
        {"/rootfs/opt/vex/zlib.bin", "files/zlib.bin"},
        {"/rootfs/opt/vex/tone-a.raw", "files/tone-a.raw"},
        {"/tarn_usr/reports/tone-b.raw", "files/tone-b.raw"},
        {"/rootfs/opt/vex/tone-c.raw", "files/tone-c.raw"},
        {"/rootfs/opt/vex/help/index.txt", "trees/help/index.txt"},
        {"/rootfs/opt/vex/help/pages/one.txt", "trees/help/pages/one.txt"},
        {"/rootfs/opt/vex/help/pages/two.txt", "trees/help/pages/two.txt"},
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        const Outcome outcome = driver.install(package, mode, {}, [](Sandbox &sandbox) {
            const QString emmc = sandbox.emmc();
            for (const auto &entry : installed) {
                const QByteArray expected =
                    Sandbox::readFile(sources->path() + QLatin1Char('/') + QLatin1String(entry.second)).toLatin1();
                EXPECT_TRUE(QFileInfo(emmc + QLatin1String(entry.first)).isFile()) << entry.first;
                EXPECT_EQ(Sandbox::readFile(emmc + QLatin1String(entry.first)).toLatin1(), expected) << entry.first;
            }
            EXPECT_EQ(str(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/current")).symLinkTarget()),
                      str(emmc + QStringLiteral("/rootfs/opt/vex/plain.bin")));
            EXPECT_EQ(str(QFileInfo(emmc + QStringLiteral("/rootfs/usr/bin/vex-zlib")).symLinkTarget()),
                      str(emmc + QStringLiteral("/rootfs/opt/vex/zlib.bin")));
            EXPECT_TRUE(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/help/latest")).isSymLink());
            // No script decides condition 1: its directory, file and link stay out.
            EXPECT_FALSE(QFileInfo::exists(emmc + QStringLiteral("/rootfs/opt/vex/option-b")));
            EXPECT_FALSE(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/option-b-link")).isSymLink());
        });
        EXPECT_TRUE(outcome.installed) << "stopped in " << str(outcome.failedPhase) << ": " << str(outcome.lastLine);
        EXPECT_TRUE(outcome.problems.isEmpty()) << str(outcome.problems.join(QLatin1Char('\n')));
        EXPECT_TRUE(outcome.leavingLinks.isEmpty()) << str(outcome.leavingLinks.join(QLatin1Char('\n')));
        EXPECT_EQ(str(outcome.lastLine), "OK.");
    }
}

TEST_F(DamagedPackageTest, TruncatedPackagesFailWithALogLine) { runAll(truncations(package, chunks)); }

TEST_F(DamagedPackageTest, ChangedChunkSizesFailWithALogLine) { runAll(sizeChanges(chunks)); }

TEST_F(DamagedPackageTest, ChangedBytesOfTheHeaderAndXmlChunks)
{
    runAll(byteChangesIn(package, chunksOfTypes(chunks, {HEADER_CHUNK, XML_CHUNK})));
}

TEST_F(DamagedPackageTest, ChangedBytesOfScriptChunks)
{
    runAll(byteChangesIn(package, chunksOfTypes(chunks, {SCRIPT_CHUNK})));
}

TEST_F(DamagedPackageTest, ChangedBytesOfSystemFileChunks)
{
    QList<ChunkSpan> sysFiles;
    for (const ChunkSpan &chunk : chunks) {
        if (chunk.type >= UPDATE_KERNEL_CHUNK && chunk.type <= USER_KERNEL_CHUNK)
            sysFiles << chunk;
    }
    runAll(byteChangesIn(package, sysFiles));
}

TEST_F(DamagedPackageTest, ChangedBytesOfDirectoryAndLinkChunks)
{
    runAll(byteChangesIn(package, chunksOfTypes(chunks, {DIR_CHUNK, LINK_CHUNK})));
}

TEST_F(DamagedPackageTest, ChangedBytesOfFileChunks) { runAll(byteChangesIn(package, chunksOfTypes(chunks, {FILE_CHUNK}))); }

TEST_F(DamagedPackageTest, ChangedBytesOfTheTarChunk) { runAll(byteChangesIn(package, chunksOfTypes(chunks, {TAR_CHUNK}))); }

TEST_F(DamagedPackageTest, ChangedPayloadBytes) { runAll(sampledByteChanges(package, chunks)); }

// Names and paths holding line breaks and other control characters: the log
// shows them escaped, never as lines of their own.
TEST_F(DamagedPackageTest, ControlCharactersInNamesAndPaths) { runAll(controlCharacters(package, chunks)); }

// zlib blocks whose length word declares gigabytes, or less than they hold.
TEST_F(DamagedPackageTest, ChangedBlockLengthWords)
{
    const std::vector<Variant> variants = blockLengthChanges(package, chunksOfTypes(chunks, {FILE_CHUNK}));
    ASSERT_GE(variants.size(), 4u) << "the package holds no zlib block";
    runAll(variants);
}

// Links that lead out of the device tree: the image's own (a root file
// system holds absolute links such as /var/tmp -> /tmp, which under /emmc
// point into the running system) and those a package's tar archive or link
// chunk creates. Nothing may be written, removed or stamped through them.
struct EscapeCase {
    const char *name;
    // Manifest elements after a script (a package needs one): %OUT% is the
    // directory outside the tree, %UP% the relative way from /emmc/rootfs/t up to "/".
    const char *entries;
    int dateTimeMode;
    const char *refusal; // the log line that refuses the entry; empty: the package installs
};

void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class LinkEscapeTest : public DamagedPackageTest, public ::testing::WithParamInterface<EscapeCase>
{
};

constexpr qint64 VictimTime = 1000000000;

TEST_P(LinkEscapeTest, NothingIsWrittenThroughALinkLeavingTheTree)
{
    const EscapeCase &c = GetParam();
    QTemporaryDir outside(driver.realTempPath() + QStringLiteral("/vex-outside-XXXXXX"));
    QTemporaryDir src(driver.realTempPath() + QStringLiteral("/vex-escape-src-XXXXXX"));
    ASSERT_TRUE(outside.isValid() && src.isValid());
    const QString out = outside.path();
    const QString victim = out + QStringLiteral("/victim.txt");
    ASSERT_TRUE(Sandbox::writeFile(victim, "original\n"));
    ASSERT_TRUE(Sandbox::writeFile(out + QStringLiteral("/dir/victim.txt"), "original\n"));
    const struct timespec old[2] = {{VictimTime, 0}, {VictimTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(victim).constData(), old, 0), 0);
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/pre.sh"), "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/new.txt"), "overwritten\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/tree/a.txt"), "a\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/escape/a.txt"), "a\n"));
    ASSERT_TRUE(QFile::link(victim, src.path() + QStringLiteral("/escape/tarabs")));

    // Sandboxes live at <jail>/<one directory>/emmc.
    const int depth = int(QDir::cleanPath(driver.jailPath()).count(QLatin1Char('/'))) + 4;
    QString up;
    for (int i = 0; i < depth; ++i)
        up += QStringLiteral("../");
    QString entries = QString::fromLatin1(c.entries);
    entries.replace(QStringLiteral("%OUT%"), out).replace(QStringLiteral("%UP%"), up);
    entries.replace(QStringLiteral("%DEEP%"), QStringLiteral("d/").repeated(3000));
    const QString xml = QStringLiteral("<package>\n  <header type=\"2\">\n    <text index=\"2\">06/30/2024</text>\n"
                                       "    <text index=\"3\">14:05</text>\n  </header>\n"
                                       "  <script name=\"pre.sh\" source=\"pre.sh\"/>\n") +
                        entries + QStringLiteral("</package>\n");
    QByteArray bytes;
    QString error;
    ASSERT_TRUE(buildWithTool(xml, src.path(), bytes, error)) << str(error);

    const Outcome outcome = driver.install(bytes, c.dateTimeMode, [&out](Sandbox &sandbox) {
        const QString t = sandbox.emmc() + QStringLiteral("/rootfs/t");
        ASSERT_TRUE(QDir().mkpath(t));
        ASSERT_TRUE(QFile::link(out + QStringLiteral("/victim.txt"), t + QStringLiteral("/abs")));
        ASSERT_TRUE(QFile::link(out + QStringLiteral("/dir"), t + QStringLiteral("/absdir")));
    });

    EXPECT_TRUE(outcome.problems.isEmpty()) << str(outcome.problems.join(QLatin1Char('\n')));
    if (*c.refusal) {
        EXPECT_FALSE(outcome.installed);
        EXPECT_TRUE(outcome.log.contains(QLatin1String(c.refusal))) << str(outcome.log);
    } else {
        EXPECT_TRUE(outcome.installed) << str(outcome.log);
    }
    EXPECT_EQ(str(Sandbox::readFile(victim)), "original\n");
    EXPECT_EQ(QFileInfo(victim).lastModified().toSecsSinceEpoch(), VictimTime);
    EXPECT_EQ(str(listing(out + QStringLiteral("/dir")).join(QLatin1Char(' '))), "victim.txt");
    EXPECT_EQ(str(Sandbox::readFile(out + QStringLiteral("/dir/victim.txt"))), "original\n");
    EXPECT_EQ(str(listing(out).join(QLatin1Char(' '))), "dir victim.txt");
}

const EscapeCase EscapeCases[] = {
    {"FileOntoALink", "  <file source=\"new.txt\" destination=\"/rootfs/t/abs\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"FileBelowADirectoryLink",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/absdir/planted.txt\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"FileReplacingAFileBelowADirectoryLink",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/absdir/victim.txt\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"DirectoryBelowADirectoryLink", "  <dir path=\"/rootfs/t/absdir/made\" mode=\"0755\"/>\n", 0,
     "Invalid destination path for dir"},
    {"TarIntoADirectoryLink", "  <tar source=\"tree\" destination=\"/rootfs/t/absdir\"/>\n", 2,
     "invalid destination directory for tar"},
    {"LinkReplacingAFileBelowADirectoryLink", "  <link path=\"/rootfs/t/absdir/victim.txt\" target=\"x\"/>\n", 2,
     "invalid destination directory for link"},
    // Deeper than PATH_MAX: refused, never walked level by level.
    {"FileDestination3000LevelsDeep",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/%DEEP%x\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"DirectoryDestination3000LevelsDeep", "  <dir path=\"/rootfs/t/%DEEP%x\" mode=\"0755\"/>\n", 0,
     "Invalid destination path for dir"},
    {"TarStampThroughItsOwnAbsoluteLink", "  <tar source=\"escape\" destination=\"/rootfs/t\"/>\n", 0, ""},
    {"LinkStampThroughARelativeTargetClimbingOut",
     "  <link path=\"/rootfs/t/up\" target=\"%UP%%OUT%/victim.txt\" check-target=\"true\"/>\n", 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkEscapeTest, ::testing::ValuesIn(EscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

} // namespace
