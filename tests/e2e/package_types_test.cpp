// Whole runs of vex-pkg-install by package type, and packages that are
// missing, late, empty or split into volumes.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include <QThread>

using namespace e2e;

namespace {

// Adds one chunk per boot or service file. The loop needs the chunk constants from
// SERVICE_KERNEL_CHUNK to UBOOT_CHUNK to be consecutive. Each body is "image N" and a newline, N
// being the chunk's own number, so expectBootAndServiceFiles() can tell which chunk ended up in
// which file.
void addBootAndServiceFiles(PackageWriter &writer)
{
    for (int subType = SERVICE_KERNEL_CHUNK; subType <= UBOOT_CHUNK; ++subType)
        writer.addChunk(quint32(subType), sysFileBody("image " + QByteArray::number(subType) + "\n"));
}

// The log lines of the boot and service files, in the order they are written.
QStringList bootAndServiceLines()
{
    // addBootAndServiceFiles() adds the u-boot chunk last, yet it is logged second: this order is
    // the installer's own, not that of the package.
    const QList<std::pair<const char *, const char *>> files{
        {"MLO", "/boot/MLO"},
        {"u-boot", "/boot/u-boot.bin"},
        {"service kernel", "/service/uImage"},
        {"service rootfs", "/service/ramdisk.gz"},
        {"service app", "/service/vex-service"},
        {"service app config", "/service/vex-service.xml"},
        {"update launcher app", "/service/vex-pkg-launcher"},
        {"update launcher app config", "/service/vex-pkg-launcher.xml"},
    };
    QStringList lines;
    // Four lines a file, 32 in all. {emmc} stays a placeholder here; callers pass the list through
    // expand() with their sandbox.
    for (const auto &[name, file] : files)
        lines << QStringLiteral("Extracting ") + QLatin1String(name) + QStringLiteral("...")
              << QStringLiteral("    extracting '{emmc}") + QLatin1String(file) + QLatin1Char('\'')
              << QStringLiteral("        ") + QLatin1String(name) + QStringLiteral(" chunk extracted.")
              << QStringLiteral("OK.");
    return lines;
}

// Compares whole contents, so a chunk written to the wrong path fails just as a missing one does:
// /boot/MLO must hold the number of MLO_CHUNK, not that of a neighbour.
void expectBootAndServiceFiles(const E2eSandbox &box)
{
    const QList<std::pair<const char *, int>> files{
        {"/boot/MLO", MLO_CHUNK},
        {"/boot/u-boot.bin", UBOOT_CHUNK},
        {"/service/uImage", SERVICE_KERNEL_CHUNK},
        {"/service/ramdisk.gz", SERVICE_ROOTFS_CHUNK},
        {"/service/vex-service", SERVICE_APP_CHUNK},
        {"/service/vex-service.xml", SERVICE_APP_CONFIG_CHUNK},
        {"/service/vex-pkg-launcher", LAUNCHER_APP_CHUNK},
        {"/service/vex-pkg-launcher.xml", LAUNCHER_APP_CONFIG_CHUNK},
    };
    for (const auto &[file, subType] : files)
        EXPECT_EQ(Sandbox::readFile(box.emmc(QLatin1String(file))),
                  QStringLiteral("image ") + QString::number(subType) + QLatin1Char('\n'))
            << file;
}

} // namespace

TEST(PackageTypeRun, TypeOneWritesBootAndServiceFilesOnly)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter writer = packageOfType(1);
    addBootAndServiceFiles(writer);
    // Bait: if a type 1 run did handle scripts, this one would exit with 1, and the file added
    // next would show up under /rootfs.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), shellScript("exit 1\n")));
    writer.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/never"), "x", ext3(0644)));
    ASSERT_TRUE(writer.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();

    expectBootAndServiceFiles(box);
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/never"))));
    EXPECT_FALSE(QFileInfo::exists(box.sandbox.temp() + QStringLiteral("/script")));
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
    // 11 is the eight boot and service chunks, the script and the file, plus one that is counted
    // even when nothing is added, as in PackageWithoutChunksFailsAfterTheCount. Chunks that a type
    // 1 run skips are therefore still counted.
    QStringList expected = openingLines(pkg, 11);
    expected << QStringLiteral("OK.") << expand(bootAndServiceLines(), box)
             << QStringLiteral("Update completed sucessfully.");
    expectLines(box.logLines(QStringLiteral("001_success.log")), expected);

    // "/boot" only for its two files; "/service" until the end.
    EXPECT_EQ(box.calls(), remount(box, QStringLiteral("/boot")) + giveBack(box, QStringLiteral("/boot")) +
                               remount(box, QStringLiteral("/service")) + giveBack(box, QStringLiteral("/service")));
}

// Type 3 without "pre.sh", "clean.sh", "format.sh" and "post.sh": none runs,
// and the user kernel is committed all the same.
TEST(PackageTypeRun, TypeThreeWritesBothPartsAndRunsOnlyTheScriptsItCarries)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter writer = packageOfType(3);
    addBootAndServiceFiles(writer);
    // Unlike the four named scripts, check.sh is run by the condition script step, whose log lines
    // are expected below.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("check.sh"), shellScript("exit 0\n"), 0));
    writer.addChunk(USER_KERNEL_CHUNK, sysFileBody("kernel\n"));
    writer.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_sys/app.bin"), "app", vfat(0x10, 0)));
    ASSERT_TRUE(writer.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    expectBootAndServiceFiles(box);
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QStringLiteral("kernel\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/tarn_sys/app.bin"))), QStringLiteral("app"));
    // Not the 0x10 that was passed to vfat() for this chunk: the value read back differs from the
    // one the package was built with.
    EXPECT_EQ(E2eSandbox::fatAttributes(box.emmc(QStringLiteral("/tarn_sys/app.bin"))), QStringLiteral("0x20"));

    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    // A missing pre.sh is logged as '/pre.sh ' (see the type 2 test below), which this pattern
    // matches. The line for check.sh does not match, as its path starts with the temporary
    // directory and its name is not in the list.
    static const QRegularExpression namedScript(QStringLiteral("^Executing script '/?(pre|clean|format|post)\\.sh"));
    for (const QString &line : log)
        EXPECT_FALSE(namedScript.match(line).hasMatch()) << line.toStdString();
    // Pins the order of the steps: the condition script runs before the installer looks for
    // partitions to write, and that comes before /kernel is mounted. The line of blanks stands for
    // the output of check.sh, which prints nothing.
    expectBlock(log, expand({QStringLiteral("   script chunks extracted."), QStringLiteral("OK."),
                             QStringLiteral("Executing condition scripts..."),
                             QStringLiteral("Executing script '{tmp}/script/check.sh '..."),
                             QStringLiteral("            process output:"), QStringLiteral("                "),
                             QStringLiteral("    exit: true."),
                             QStringLiteral("Determine if partitions have write request ..."), QStringLiteral("OK."),
                             QStringLiteral("Mounting partition /kernel: succeeded.")},
                            box));
    // The kernel's rename comes after the links, as the last step before the success message, so a
    // run that stops earlier leaves the user kernel uncommitted.
    expectBlock(log, expand({QStringLiteral("Extracting links..."), QStringLiteral("    no link chunks found."),
                             QStringLiteral("OK."), QStringLiteral("Committing user kernel..."),
                             QStringLiteral("    renaming '{emmc}/kernel/uImage'"),
                             QStringLiteral("        user kernel chunk file committed."), QStringLiteral("OK."),
                             QStringLiteral("Update completed sucessfully.")},
                            box));

    // "/service" is given back before the system part.
    QStringList calls = remount(box, QStringLiteral("/boot")) + giveBack(box, QStringLiteral("/boot")) +
                        remount(box, QStringLiteral("/service")) + giveBack(box, QStringLiteral("/service"));
    // All six system partitions are remounted, although the chunks of this part go to /kernel and
    // /tarn_sys alone.
    for (const char *p : {"/kernel", "/rootfs", "/tarn_sys", "/tarn_usr", "/qsm_pcm", "/bkp_pcm"})
        calls << remount(box, QLatin1String(p));
    // The package's one file chunk goes to /tarn_sys, and that is the one partition whose free
    // space is queried, after the last remount.
    calls << QStringLiteral("df -k ") + box.emmc(QStringLiteral("/tarn_sys"));
    // Not the mounting order: /tarn_usr is given back before /tarn_sys. The lists are compared
    // element by element, so the two loops cannot share one list.
    for (const char *p : {"/kernel", "/rootfs", "/tarn_usr", "/tarn_sys", "/qsm_pcm", "/bkp_pcm"})
        calls << giveBack(box, QLatin1String(p));
    EXPECT_EQ(box.calls(), calls);
}

TEST(PackageTypeRun, UnknownTypeFailsWithoutTouchingAPartition)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    // The other tests install types 1, 2 and 3. The chunks are the kinds those types accept, which
    // leaves the type as the reason for the failure.
    PackageWriter writer = packageOfType(4);
    addBootAndServiceFiles(writer);
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), shellScript("exit 0\n")));
    writer.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/never"), "x", ext3(0644)));
    ASSERT_TRUE(writer.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(box.calls().isEmpty()) << joined(box.calls());
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")});
    // The package is still read to the end: the log has the full opening and its "OK.", then
    // stops. No line names the unknown type, so the exit code and the log's file name are what
    // tell of the failure.
    expectLines(box.logLines(QStringLiteral("001_error.log")), openingLines(pkg, 11) << QStringLiteral("OK."));
    for (const char *p : {"boot", "service", "rootfs"})
        EXPECT_TRUE(QDir(box.emmc(QStringLiteral("/") + QLatin1String(p))).isEmpty()) << p;
    EXPECT_FALSE(QFileInfo::exists(box.sandbox.temp() + QStringLiteral("/script")));
}

TEST(PackageTypeRun, TypeTwoWithoutPreScriptFailsBeforeTheCleaningScript)
{
    E2eSandbox box;
    const QString record = box.path(QStringLiteral("ran.txt"));
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter writer = packageOfType(2);
    // Both scripts would append their own path to the record file, so its absence at the end shows
    // that neither of them ran.
    for (const char *name : {"clean.sh", "post.sh"})
        writer.addChunk(SCRIPT_CHUNK,
                        scriptBody(QLatin1String(name), shellScript("echo $0 >> " + record.toLatin1() + "\n")));
    writer.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/never"), "x", ext3(0644)));
    ASSERT_TRUE(writer.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    const QStringList log = box.logLines(QStringLiteral("001_error.log"));
    // The missing script is still announced, with a bare '/pre.sh ' instead of a path in the
    // temporary directory. "FAILED." closes the list: nothing about cleaning, files or post.sh may
    // follow it.
    expectLines(linesFrom(log, QStringLiteral("   script chunks extracted.")),
                {QStringLiteral("   script chunks extracted."), QStringLiteral("OK."),
                 QStringLiteral("Executing script '/pre.sh '..."), QStringLiteral("            process output:"),
                 QStringLiteral("                "), QStringLiteral("FAILED.")});
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_TRUE(box.calls().isEmpty()) << joined(box.calls());
    // The carried scripts had been extracted before the failure, so this checks that a failed run
    // leaves none behind. It holds whether the directory was emptied or removed.
    EXPECT_TRUE(QDir(box.sandbox.temp() + QStringLiteral("/script")).entryList(QDir::Files).isEmpty());
}

TEST(PackageTypeRun, PackageWithoutChunksFailsAfterTheCount)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(packageOfType(2).writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    // The count is 1 although no chunk was added, which agrees with the 11 expected elsewhere for
    // ten added chunks.
    QStringList expected = openingLines(pkg, 1);
    expected.removeLast(); // no bytes walk
    expectLines(box.logLines(QStringLiteral("001_error.log")), expected);
}

TEST(PackageTypeRun, PackageOfAnotherInstallerLibraryIsRefused)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    HeaderSpec header;
    // The one thing wrong with this package: type 1 with the same boot and service chunks installs
    // in the first test. The minor number keeps its default, which the message below shows as 10.
    header.installerLibMajor = 8;
    PackageWriter writer = packageOfType(1, header);
    addBootAndServiceFiles(writer);
    ASSERT_TRUE(writer.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    // The refusal comes early, so just the first six opening lines are expected before the
    // message. The 0 passed as the count plays no part in a log cut off there.
    QStringList expected = openingLines(pkg, 0).mid(0, 6);
    expected << QStringLiteral("pkg lib used to create this .pkg file (v8.10) is not compatibile with this "
                               "application. It requires installer pkg lib v7.10)");
    expectLines(box.logLines(QStringLiteral("001_error.log")), expected);
    EXPECT_TRUE(box.calls().isEmpty()) << joined(box.calls());
    EXPECT_TRUE(QDir(box.emmc(QStringLiteral("/boot"))).isEmpty());
}

TEST(PackageTypeRun, PackageInThreeVolumesIsReadAsOne)
{
    E2eSandbox box;
    PackageWriter writer = packageOfType(2);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        writer.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
    QByteArray content;
    // Numbered lines make every part of the file different, so a volume that is lost, repeated or
    // read out of order changes the text. The 400 lines come to 3490 bytes.
    for (int i = 0; i < 400; ++i)
        content += "line " + QByteArray::number(i) + "\n";
    writer.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/big.txt"), content, ext3(0600)));
    const QString base = box.path(QStringLiteral("update.pkg"));
    // The + 1 makes up for the integer division. A package of 3001 bytes gives 1001 a volume, so
    // 1001, 1001 and 999; with 1000 a volume, the last byte would need a fourth.
    const QStringList volumes = writer.writeVolumes(base, writer.size() / 3 + 1);
    ASSERT_EQ(volumes.size(), 3);

    // Just the first volume is named on the command line; the installer has to find the other two
    // by itself.
    const RunResult result = box.install(volumes.first());
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/big.txt"))), QString::fromLatin1(content));
    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), QStringLiteral("First system install from file '") + base + QStringLiteral(".001'"));
    EXPECT_EQ(log.last(), QStringLiteral("Update completed sucessfully."));
}

TEST(PackageTypeRun, PackageAppearingWhileTheRunWaitsIsInstalled)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("late.pkg"));
    PackageWriter writer = packageOfType(1);
    addBootAndServiceFiles(writer);

    const RunResult result = box.run({QStringLiteral("-p"), pkg}, [&] {
        // Long enough for the run to find nothing at first, and well within the wait of about 10 s
        // that the next test sits out. A failed ASSERT in here leaves the lambda, not the test;
        // the exit code check then catches it.
        QThread::msleep(1500);
        // Renamed into place, so the run never sees half a package.
        ASSERT_TRUE(writer.writeTo(pkg + QStringLiteral(".part")));
        ASSERT_TRUE(QFile::rename(pkg + QStringLiteral(".part"), pkg));
    });
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    expectBootAndServiceFiles(box);
}

// The run waits about 10 s, then fails before any log is opened, saying why on the terminal.
TEST(PackageTypeRun, PackageThatNeverAppearsFailsWithoutALog)
{
    E2eSandbox box;
    const QString missing = box.path(QStringLiteral("missing.pkg"));
    const RunResult result = box.install(missing);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    // Looks for one whole line of the error output, so other lines around it do no harm but a
    // longer or shortened path fails.
    EXPECT_TRUE(result.err.split(QLatin1Char('\n')).contains(QStringLiteral("package not found: ") + missing))
        << result.err.toStdString();
    EXPECT_TRUE(box.logFiles().isEmpty()) << joined(box.logFiles());
    EXPECT_TRUE(box.calls().isEmpty()) << joined(box.calls());
}
