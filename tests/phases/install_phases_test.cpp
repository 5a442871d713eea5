// The counting and installing walks of Pkg, in-process on sandboxed packages.
#include "e2e/e2e_packages.h"
#include "core/paths.h"
#include "phases/phase_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

#include <sys/stat.h>
#include <utime.h>

namespace {

// Describes one walk over the package's chunks and the log lines expected from it, so that the
// same checks can run over every phase in a loop.
struct Phase {
    const char *name;
    QString title;
    std::function<bool(Pkg &)> run;
    // False for a phase that logs only its title when the package file is closed, although it
    // fails like the others.
    bool failedLineWhenClosed;
    QString noneFound; // logged before "OK." when the package has no chunk of the phase's kind
};

// Every phase of the walk pattern, with the arguments the install sequence gives it.
QList<Phase> phases()
{
    // An empty noneFound means that the phase goes straight from its title to "OK." when it finds
    // no chunk of its kind; only directories and links log a line of their own for that.
    return {
        {"bytes", QStringLiteral("Calculating bytes to process..."),
         [](Pkg &p) { return p.calculateBytesToProcess(TempRoot()); }, true, {}},
        {"writeRequests", QStringLiteral("Determine if partitions have write request ..."),
         [](Pkg &p) { return p.markWriteRequests(KernelDir()); }, true, {}},
        {"requiredSpace", QStringLiteral("Calculating required memory space..."),
         [](Pkg &p) { return p.calculateRequiredSpace(TempRoot()); }, false, {}},
        {"dirs", QStringLiteral("Extracting directories chunks..."), [](Pkg &p) { return p.extractDirectories(); },
         true, QStringLiteral("    no dir chunks found.")},
        {"tars", QStringLiteral("Extracting and installing tar files..."),
         [](Pkg &p) { return p.extractTars(TempRoot()); }, true, {}},
        {"files", QStringLiteral("Extracting and installing files..."),
         [](Pkg &p) { return p.extractFiles(TempRoot()); }, true, {}},
        {"links", QStringLiteral("Extracting links..."), [](Pkg &p) { return p.extractLinks(TempRoot()); }, true,
         QStringLiteral("    no link chunks found.")},
    };
}

// Adds two shorthands to the phase fixture: one for where a package path ends up in the sandbox,
// one for the progress reported so far.
class InstallPhasesTest : public PhaseTest
{
protected:
    // The destination is appended as it is, so it has to begin with a slash.
    QString emmc(const QString &destination) const { return sandbox.emmc() + destination; }
    qint64 reported() const { return notifier.total(); }
};

} // namespace

TEST_F(InstallPhasesTest, PackageWithoutInstallableChunksWalksEveryPhaseToTheEnd)
{
    // The package has a header and one XML chunk, so no phase finds anything to do, yet each must
    // walk to the end and succeed.
    PackageWriter writer;
    writer.addChunk(XML_CHUNK, "<package/>");
    writer.addHeader();
    ASSERT_TRUE(openPackage(writer));

    for (const Phase &phase : phases()) {
        // Marking the log before each phase limits newLogLines() to what that phase writes.
        markLog();
        EXPECT_TRUE(phase.run(*pkg)) << phase.name;
        QStringList expected{phase.title};
        if (!phase.noneFound.isEmpty())
            expected << phase.noneFound;
        expected << QStringLiteral("OK.");
        EXPECT_EQ(newLogLines(), expected) << phase.name;
    }
    EXPECT_EQ(pkg->bytesToProcess(), 0);
    EXPECT_TRUE(notifier.reports.isEmpty());
    // Finding nothing must also leave the partition tables untouched, for every partition id.
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_FALSE(writeRequest(id)) << id;
        EXPECT_EQ(requiredBytes(id), 0) << id;
    }
}

TEST_F(InstallPhasesTest, PhasesRefuseAPackageThatIsNotVerified)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));
    // After this close the phases must refuse the package. The log is opened again so that the
    // lines they write while refusing can be compared.
    pkg->close(InstallLog::Suspended);
    ASSERT_TRUE(pkg->reopenLog());

    for (const Phase &phase : phases()) {
        markLog();
        EXPECT_FALSE(phase.run(*pkg)) << phase.name;
        // The required-space phase logs "FAILED." here as well; it is silent only when the package
        // file is closed, as the next test shows.
        EXPECT_EQ(newLogLines(), (QStringList{phase.title, QStringLiteral("FAILED.")})) << phase.name;
    }
}

TEST_F(InstallPhasesTest, PhasesRefuseAClosedPackageAndOnlyRequiredSpaceSaysNothing)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));
    // Only the package file is closed. The Pkg and its log stay open, which makes this a different
    // refusal from the one after pkg->close().
    pkg->packageFile().close();

    for (const Phase &phase : phases()) {
        markLog();
        EXPECT_FALSE(phase.run(*pkg)) << phase.name;
        QStringList expected{phase.title};
        if (phase.failedLineWhenClosed)
            expected << QStringLiteral("FAILED.");
        EXPECT_EQ(newLogLines(), expected) << phase.name;
    }
}

TEST_F(InstallPhasesTest, DirectoryArgumentMustExist)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));
    // A path in the sandbox that is never created. Both phases log their title before they turn
    // the argument down.
    const QString missing = sandbox.path(QStringLiteral("no-such-dir"));

    EXPECT_FALSE(pkg->calculateRequiredSpace(missing));
    EXPECT_EQ(newLogLines(), (QStringList{QStringLiteral("Calculating required memory space..."),
                                          QStringLiteral("FAILED.")}));
    // A new mark keeps the lines of the first call out of the second comparison.
    markLog();
    EXPECT_FALSE(pkg->calculateBytesToProcess(missing));
    EXPECT_EQ(newLogLines(),
              (QStringList{QStringLiteral("Calculating bytes to process..."), QStringLiteral("FAILED.")}));
}

TEST_F(InstallPhasesTest, DateTimeModeOriginalLeavesDirectoryTimes)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(DIR_CHUNK, e2e::dirBody(QStringLiteral("/rootfs/keep"), e2e::ext3(0755)));
    ASSERT_TRUE(openPackage(writer));
    // The directory exists before the phase runs, so the chunk has to be applied to it rather than
    // create it, and its times can be set beforehand.
    ASSERT_TRUE(QDir().mkpath(emmc(QStringLiteral("/rootfs/keep"))));
    // A time far in the past, so that a modification time set during the test cannot be mistaken
    // for it.
    const time_t old = 978350400; // 2001-01-01
    const utimbuf times{old, old};
    ASSERT_EQ(::utime(QFile::encodeName(emmc(QStringLiteral("/rootfs/keep"))).constData(), &times), 0);

    pkg->setDateTimeMode(2);
    // The choice is logged at once, before any phase runs.
    EXPECT_EQ(newLogLines(), QStringList{QStringLiteral("Selected date/time mode: 2.")});
    EXPECT_EQ(pkg->extractionContext().dateTimeMode, 2);
    ASSERT_TRUE(pkg->extractDirectories());

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(emmc(QStringLiteral("/rootfs/keep"))).constData(), &info), 0);
    EXPECT_EQ(info.st_mtime, old);
    // The mode from the chunk is still applied. That does not disturb the check above, because
    // chmod changes a file's status time and not its modification time. The mask drops the file
    // type bits from st_mode.
    EXPECT_EQ(int(info.st_mode & 07777), 0755);
}

TEST_F(InstallPhasesTest, LinkOutsideRootfsFailsTheWriteRequestWalkWhenItsConditionHolds)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(FILE_CHUNK, e2e::fileBody(QStringLiteral("/rootfs/a"), "a", e2e::ext3(0644)));
    // This link lies in the same partition as the failing one but hangs on condition 3, which does
    // not hold. The walk must pass it without a log line and go on to the next link.
    writer.addChunk(LINK_CHUNK, e2e::linkBody(QStringLiteral("/tarn_usr/skipped"), QStringLiteral("x"), 3));
    writer.addChunk(LINK_CHUNK, e2e::linkBody(QStringLiteral("/tarn_usr/link"), QStringLiteral("x")));
    writer.addChunk(FILE_CHUNK, e2e::fileBody(QStringLiteral("/tarn_sys/b"), "b", e2e::vfat(0)));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->markWriteRequests(KernelDir()));
    EXPECT_EQ(newLogLines(),
              (QStringList{QStringLiteral("Determine if partitions have write request ..."),
                           QStringLiteral("\t\tcan't determine if there is write requests for link /tarn_usr/link "
                                          "in partition not ext3."),
                           QStringLiteral("FAILED.")}));
    // The walk does not undo its work on failure: the mark made for the file in front of the link
    // remains.
    EXPECT_TRUE(writeRequest(ROOTFS));
    EXPECT_FALSE(writeRequest(TARN_USR));
    EXPECT_FALSE(writeRequest(TARN_SYS)) << "the walk stops at the failing link";
}

TEST_F(InstallPhasesTest, FileWhoseConditionIsFalseIsCountedButNeitherMarkedNorMeasured)
{
    // Condition 4 is false before any walk starts, and the second argument of vfat() below ties
    // the file to it.
    ConditionTable::setCondition(4, false);
    PackageWriter writer = packageWithHeader();
    writer.addChunk(FILE_CHUNK, e2e::fileBody(QStringLiteral("/tarn_sys/big.bin"), QByteArray(5000, 'x'),
                                              e2e::vfat(0, 4)));
    ASSERT_TRUE(openPackage(writer));

    ASSERT_TRUE(pkg->calculateBytesToProcess(TempRoot()));
    // The bytes walk counts the file whatever its condition says, while the two walks after it
    // leave it out.
    EXPECT_EQ(pkg->bytesToProcess(), 5000);
    markLog();
    ASSERT_TRUE(pkg->markWriteRequests(KernelDir()));
    ASSERT_TRUE(pkg->calculateRequiredSpace(TempRoot()));
    EXPECT_EQ(newLogLines(), (QStringList{QStringLiteral("Determine if partitions have write request ..."),
                                          QStringLiteral("OK."), QStringLiteral("Calculating required memory space..."),
                                          QStringLiteral("OK.")}));
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_FALSE(writeRequest(id)) << id;
        EXPECT_EQ(requiredBytes(id), 0) << id;
    }

    markLog();
    ASSERT_TRUE(pkg->extractFiles(TempRoot()));
    EXPECT_EQ(newLogLines(),
              (QStringList{QStringLiteral("Extracting and installing files..."),
                           QStringLiteral("        condition [4] not satisfied for file creation: '/tarn_sys/big.bin'."),
                           QStringLiteral("OK.")}));
    EXPECT_FALSE(QFileInfo::exists(emmc(QStringLiteral("/tarn_sys/big.bin"))));
    // The skipped file is still reported with its full 5000 bytes, which keeps the progress in
    // step with the total counted above.
    EXPECT_EQ(reported(), 5000);
}

// Each installing phase stops at its first failing chunk with its own line.
TEST_F(InstallPhasesTest, InstallingPhaseStopsAtTheFirstFailingChunk)
{
    // Each case has two chunks of one type: failing comes first, later would install without
    // trouble. notInstalled is the path that later would have created, and its absence shows that
    // the phase stopped.
    struct Case {
        const char *name;
        int type;
        QByteArray failing;
        QByteArray later;
        std::function<bool(Pkg &)> run;
        // A "%1" in a line stands for the sandbox's eMMC root and is filled in before the
        // comparison.
        QStringList expected;
        QString notInstalled;
    };
    // Both tar chunks carry this archive. The later one would unpack next to itself in /rootfs,
    // which is why its case looks for /rootfs/f.
    const e2e::TarArchive tar("t", {{"./", {}, 'd'}, {"./f", "f"}});
    // The directory case fails because its parent is a regular file; the other three fail because
    // their parent directory does not exist.
    const QList<Case> cases{
        {"dirs", DIR_CHUNK, e2e::dirBody(QStringLiteral("/rootfs/file/sub"), e2e::ext3(0755)),
         e2e::dirBody(QStringLiteral("/rootfs/later"), e2e::ext3(0755)), [](Pkg &p) { return p.extractDirectories(); },
         {QStringLiteral("Extracting directories chunks..."), QStringLiteral("    creating dir /rootfs/file/sub..."),
          QStringLiteral("        error occured creating dir: '/rootfs/file/sub'."),
          QStringLiteral("    error occured extracting dir chunk."), QStringLiteral("FAILED.")},
         QStringLiteral("/rootfs/later")},
        {"files", FILE_CHUNK, e2e::fileBody(QStringLiteral("/rootfs/missing/a"), "a", e2e::ext3(0644)),
         e2e::fileBody(QStringLiteral("/rootfs/later"), "b", e2e::ext3(0644)),
         [](Pkg &p) { return p.extractFiles(TempRoot()); },
         {QStringLiteral("Extracting and installing files..."), QStringLiteral("    installing '%1/rootfs/missing/a'"),
          QStringLiteral("        Invalid destination directory for file: '%1/rootfs/missing/a'"),
          QStringLiteral("    error occured extracting file chunk."), QStringLiteral("FAILED.")},
         QStringLiteral("/rootfs/later")},
        {"links", LINK_CHUNK, e2e::linkBody(QStringLiteral("/rootfs/missing/l"), QStringLiteral("x"), -1, 0),
         e2e::linkBody(QStringLiteral("/rootfs/later"), QStringLiteral("x"), -1, 0),
         [](Pkg &p) { return p.extractLinks(TempRoot()); },
         {QStringLiteral("Extracting links..."), QStringLiteral("        creating link /rootfs/missing/l --> x"),
          QStringLiteral("        invalid destination directory for link: '%1/rootfs/missing/l'"),
          QStringLiteral("        error creating link /rootfs/missing/l->x"),
          QStringLiteral("    error occured extracting/creating link chunk."), QStringLiteral("FAILED.")},
         QStringLiteral("/rootfs/later")},
        {"tars", TAR_CHUNK, e2e::tarBody(QStringLiteral("/rootfs/missing/t.tar.gz"), tar.data),
         e2e::tarBody(QStringLiteral("/rootfs/t.tar.gz"), tar.data), [](Pkg &p) { return p.extractTars(TempRoot()); },
         {QStringLiteral("Extracting and installing tar files..."),
          QStringLiteral("    checking extraction destination directory '%1/rootfs/missing'"),
          QStringLiteral("        invalid destination directory for tar: '/rootfs/missing/t.tar.gz'"),
          QStringLiteral("    error occured extracting tar chunk."), QStringLiteral("FAILED.")},
         QStringLiteral("/rootfs/f")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run in one test, so the tables and the byte count filled by the previous
        // package are cleared before the next is opened.
        resetPartitionTables();
        resetBytesToProcess();
        // Puts a regular file where the directory case needs a directory. The other cases do not
        // use it.
        Sandbox::writeFile(emmc(QStringLiteral("/rootfs/file")), "a file, not a directory");
        PackageWriter writer = packageWithHeader();
        writer.addChunk(quint32(c.type), c.failing);
        writer.addChunk(quint32(c.type), c.later);
        ASSERT_TRUE(openPackage(writer));
        // The tar install relies on the counts of the bytes walk.
        ASSERT_TRUE(pkg->calculateBytesToProcess(TempRoot()));
        // Set after the bytes walk, so that its lines do not show up among those of the phase
        // under test.
        markLog();

        EXPECT_FALSE(c.run(*pkg));
        QStringList expected;
        // Lines without the marker are taken as they are, since QString::arg() warns when there is
        // nothing to replace.
        for (const QString &line : c.expected)
            expected << (line.contains(QLatin1String("%1")) ? line.arg(sandbox.emmc()) : line);
        EXPECT_EQ(newLogLines(), expected);
        EXPECT_FALSE(QFileInfo::exists(emmc(c.notInstalled)));
        // The package is closed and released here, so the next round starts without one.
        pkg->close(InstallLog::Failed);
        pkg.reset();
    }
}

// Whatever conditions decide, the byte reports of a whole run add up to the
// total announced by the bytes walk, so the bar ends at 100 %.
TEST_F(InstallPhasesTest, ByteReportsOfAWholeRunAddUpToBytesToProcess)
{
    const e2e::TarArchive tree("tree", {{"./", {}, 'd'},
                                        {"./a", QByteArray(3000, 'a')},
                                        {"./d/", {}, 'd'},
                                        {"./d/b", "bee"},
                                        {"./d/l", {}, 'l', "b"}});
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, e2e::scriptBody(QStringLiteral("pre.sh"), e2e::shellScript("exit 0\n")));
    writer.addChunk(SCRIPT_CHUNK, e2e::scriptBody(QStringLiteral("yes.sh"), e2e::shellScript("true\n"), 0));
    writer.addChunk(SCRIPT_CHUNK, e2e::scriptBody(QStringLiteral("no.sh"), e2e::shellScript("exit 1\n"), 1));
    writer.addChunk(USER_KERNEL_CHUNK, e2e::sysFileBody(QByteArray(777, 'k')));
    writer.addChunk(UPDATE_APP_CHUNK, e2e::sysFileBody(QByteArray(555, 'u'))); // never extracted, never counted
    // Entries 0 unconditional, 1 under a true condition, 2 under a false one.
    for (qint16 condition : {-1, 0, 1}) {
        const QString n = QString::number(condition + 1);
        writer.addChunk(DIR_CHUNK, e2e::dirBody(QStringLiteral("/rootfs/d") + n, e2e::ext3(0755, condition)));
        writer.addChunk(FILE_CHUNK, e2e::fileBody(QStringLiteral("/rootfs/f") + n, QByteArray(1000 + condition, 'f'),
                                                  e2e::ext3(0644, condition)));
        writer.addChunk(LINK_CHUNK, e2e::linkBody(QStringLiteral("/rootfs/l") + n, QStringLiteral("f") + n, condition));
        writer.addChunk(TAR_CHUNK, e2e::tarBody(QStringLiteral("/rootfs/d") + n + QStringLiteral("/tree.tar.gz"),
                                                tree.data, condition));
    }
    ASSERT_TRUE(openPackage(writer));
    const QString scripts = sandbox.temp() + QStringLiteral("/script");
    ASSERT_TRUE(QDir().mkpath(scripts));

    ASSERT_TRUE(pkg->calculateBytesToProcess(TempRoot()));
    const qint64 scriptBytes = 2 * (17 + 15 + 17); // each counted for its extraction and its run
    const qint64 dirBytes = 3 * (8 + 11);           // attributes, "/rootfs/dN" and its NUL
    const qint64 fileBytes = 999 + 1000 + 1001;
    const qint64 linkBytes = 3 * (7 + 11 + 3);      // ids, condition, flag, both strings
    const qint64 expected = scriptBytes + 777 + dirBytes + fileBytes + linkBytes + 3 * tree.countedBytes;
    EXPECT_EQ(pkg->bytesToProcess(), expected);

    ASSERT_TRUE(pkg->extractScripts(scripts));
    ASSERT_TRUE(pkg->runScript(scripts, QStringLiteral("/pre.sh"), {QString()}));
    ASSERT_TRUE(pkg->runConditionScripts());
    ASSERT_TRUE(pkg->markWriteRequests(KernelDir()));
    ASSERT_TRUE(pkg->calculateRequiredSpace(TempRoot()));
    ASSERT_TRUE(pkg->extractSysFile(KernelDir(), USER_KERNEL_CHUNK));
    ASSERT_TRUE(pkg->extractDirectories());
    ASSERT_TRUE(pkg->extractTars(TempRoot()));
    ASSERT_TRUE(pkg->extractFiles(TempRoot()));
    ASSERT_TRUE(pkg->extractLinks(TempRoot()));

    EXPECT_EQ(reported(), pkg->bytesToProcess()) << joined(installLogLines());
    EXPECT_TRUE(QFileInfo::exists(emmc(QStringLiteral("/rootfs/d0/d/b"))));
    EXPECT_TRUE(QFileInfo::exists(emmc(QStringLiteral("/rootfs/d1/d/b"))));
    EXPECT_TRUE(QFileInfo::exists(emmc(QStringLiteral("/rootfs/f1"))));
    EXPECT_TRUE(QFileInfo(emmc(QStringLiteral("/rootfs/l1"))).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(emmc(QStringLiteral("/rootfs/d2"))));
    EXPECT_FALSE(QFileInfo::exists(emmc(QStringLiteral("/rootfs/f2"))));
    EXPECT_FALSE(QFileInfo(emmc(QStringLiteral("/rootfs/l2"))).isSymLink());
}
