// Whole runs against a hostile environment: things planted where the
// installer works, and packages or volumes that are not regular files.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// A type 2 package whose scripts only succeed, and one file.
PackageWriter scriptedPackage()
{
    // The scripts matter more than the file here: extracting them makes the installer use the
    // planted directory. The one file shows whether the run got as far as installing.
    PackageWriter w = packageOfType(2);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/installed"), "x", ext3(0644)));
    return w;
}

struct PlantedScriptDir {
    // Becomes the last part of the test's name, so it must be unique and consist of letters,
    // digits or underscores.
    const char *name;
    // Plants in the temporary root; `outside` is a directory the run must not change.
    void (*plant)(const QString &scriptDir, const QString &outside);
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const PlantedScriptDir &c, std::ostream *os) { *os << c.name; }

class PlantedScriptDirRun : public ::testing::TestWithParam<PlantedScriptDir>
{
};

// Whatever was planted, the scripts end up in a private directory of the
// installer and nothing outside changes.
TEST_P(PlantedScriptDirRun, ScriptsGoToAPrivateDirectoryOnly)
{
    E2eSandbox box;
    const QString outside = box.path(QStringLiteral("outside"));
    ASSERT_TRUE(Sandbox::writeFile(outside + QStringLiteral("/keep.txt"), "keep\n"));
    // Has the name of a package script, so a script written through a planted link would overwrite
    // "victim". There is no pre.sh or post.sh here: writing through a link to one of those would
    // create a new file, which the listing below would show.
    ASSERT_TRUE(Sandbox::writeFile(outside + QStringLiteral("/clean.sh"), "victim\n"));
    const QString scriptDir = box.sandbox.temp() + QStringLiteral("/script");
    // Must come before the run. A failed ASSERT inside `plant` ends only that function; the test
    // body goes on but is already marked as failed.
    GetParam().plant(scriptDir, outside);
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(scriptedPackage().writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});

    struct stat info;
    // lstat looks at the path itself; stat would follow a planted link and report the directory
    // behind it.
    ASSERT_EQ(::lstat(QFile::encodeName(scriptDir).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Neither group nor others may write: 0777 & 022 is 022 and fails, 0755 & 022 is 0 and passes.
    EXPECT_EQ(info.st_mode & 022, 0u);
    // Hidden and System add dot files, broken links and special files, so anything new in the
    // directory shows up. Sorting by name fixes the order for the comparison.
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name),
              (QStringList{QStringLiteral("clean.sh"), QStringLiteral("keep.txt")}));
    EXPECT_EQ(Sandbox::readFile(outside + QStringLiteral("/keep.txt")), QStringLiteral("keep\n"));
    EXPECT_EQ(Sandbox::readFile(outside + QStringLiteral("/clean.sh")), QStringLiteral("victim\n"));
    EXPECT_TRUE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/installed"))));
}

const PlantedScriptDir PlantedScriptDirs[] = {
    {"LinkToADirectory", [](const QString &dir, const QString &outside) { ASSERT_TRUE(QFile::link(outside, dir)); }},
    {"DanglingScriptLinks",
     [](const QString &dir, const QString &outside) {
         ASSERT_TRUE(QDir().mkpath(dir));
         // This link dangles, since `outside` holds no pre.sh, while the next one leads to the
         // existing clean.sh. Together they cover creating a file through a link and overwriting
         // one.
         ASSERT_TRUE(QFile::link(outside + QStringLiteral("/pre.sh"), dir + QStringLiteral("/pre.sh")));
         ASSERT_TRUE(QFile::link(outside + QStringLiteral("/clean.sh"), dir + QStringLiteral("/clean.sh")));
     }},
    {"DirectoryWritableByAll",
     [](const QString &dir, const QString &outside) {
         ASSERT_TRUE(QDir().mkpath(dir));
         // An explicit chmod, because the umask would take write bits away from a newly made
         // directory.
         ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
         ASSERT_TRUE(QFile::link(outside + QStringLiteral("/post.sh"), dir + QStringLiteral("/post.sh")));
     }},
    {"FileInItsPlace",
     [](const QString &dir, const QString &) { ASSERT_TRUE(Sandbox::writeFile(dir, "planted\n")); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedScriptDirRun, ::testing::ValuesIn(PlantedScriptDirs),
                         [](const ::testing::TestParamInfo<PlantedScriptDir> &info) {
                             return std::string(info.param.name);
                         });

// A FIFO would block the open for ever: it fails as an unopenable package does.
TEST(HostileInputRun, FifoAsPackageOrVolumeFails)
{
    for (const char *name : {"update.pkg", "update.001"}) {
        SCOPED_TRACE(name);
        E2eSandbox box;
        const QString pkg = box.path(QLatin1String(name));
        if (QLatin1String(name) == QLatin1String("update.001")) {
            // The first volume is a whole, regular package, so only the FIFO in the place of
            // update.002 can make the run fail.
            ASSERT_TRUE(scriptedPackage().writeTo(pkg));
            ASSERT_EQ(::mkfifo(QFile::encodeName(box.path(QStringLiteral("update.002"))).constData(), 0600), 0);
        } else {
            ASSERT_EQ(::mkfifo(QFile::encodeName(pkg).constData(), 0600), 0);
        }
        const RunResult result = box.install(pkg);
        // A run stuck in opening the FIFO would show here as one that did not finish; nothing ever
        // opens its other end.
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        // For the volume case this also shows that no file from the readable first volume was
        // installed before the failure.
        EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/installed"))));
    }
}

// Something planted at the log's name or at the log directory's: no log can
// be written, so the update fails before anything is installed and says why
// on standard error; nothing waits for a reader and nothing elsewhere changes.
TEST(HostileInputRun, PlantedLogIsRefused)
{
    for (const char *kind : {"FIFO", "hard link", "link at the directory"}) {
        SCOPED_TRACE(kind);
        E2eSandbox box;
        const QString victim = box.path(QStringLiteral("elsewhere/001_error.log"));
        ASSERT_TRUE(Sandbox::writeFile(victim, "2020/01/02 03:04:05 - someone else's\r\n"));
        const QByteArray logDir = QFile::encodeName(box.logDir());
        const QByteArray log = logDir + "/001_error.log"; // the name a first install continues
        if (QLatin1String(kind) == QLatin1String("link at the directory")) {
            ASSERT_TRUE(QDir(box.logDir()).removeRecursively());
            ASSERT_EQ(::symlink(QFile::encodeName(QFileInfo(victim).path()).constData(), logDir.constData()), 0);
        } else if (QLatin1String(kind) == QLatin1String("FIFO")) {
            ASSERT_EQ(::mkfifo(log.constData(), 0600), 0);
        } else {
            ASSERT_EQ(::link(QFile::encodeName(victim).constData(), log.constData()), 0);
        }
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        ASSERT_TRUE(scriptedPackage().writeTo(pkg));

        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.err.contains(QLatin1String("<") + box.logDir())) << result.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/installed"))));
        EXPECT_EQ(Sandbox::readFile(victim), QStringLiteral("2020/01/02 03:04:05 - someone else's\r\n"));
        EXPECT_EQ(QDir(QFileInfo(victim).path()).entryList(QDir::Files), QStringList{QStringLiteral("001_error.log")});
    }
}

} // namespace
