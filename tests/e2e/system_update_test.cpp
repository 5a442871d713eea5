// Whole system updates (package type 2): every chunk kind, conditions,
// "post.sh", "format.sh", the product ids and the space check.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

using namespace e2e;

namespace {

// `base` names the describing members inside the archive: "app" shows up in the log as app_tart
// and app_md5. The two regular files hold 20 and 8 bytes, numbers the space check in the first
// test repeats, so changing their text means changing those log lines too. The "t" entry is a
// symbolic link to its neighbour "tool".
TarArchive appArchive(const QByteArray &base)
{
    return TarArchive(base, {{"./", {}, 'd'},
                             {"./bin/", {}, 'd'},
                             {"./bin/tool", "#!/bin/sh\necho tool\n"},
                             {"./bin/t", {}, 'l', "tool"},
                             {"./share/", {}, 'd'},
                             {"./share/readme", "read me\n"}});
}

// Each script appends "<its path> <argument count>" to `record`.
QByteArray recording(const QString &record) { return "echo \"$0 $#\" >> " + record.toLatin1() + "\n"; }

// Builds the package shared by the first three tests, which differ in what `postCommands` does at
// the end of post.sh. Chunks are added in one order here, but the log shows the installer working
// by kind: kernel, directories, tars, files, then links. Skipped twins sit next to installed
// entries so that a condition applied wrongly shows up in the target tree.
PackageWriter systemPackage(const QString &record, const QByteArray &postCommands)
{
    const QByteArray log = recording(record);
    PackageWriter w = packageOfType(2);
    w.addChunk(XML_CHUNK, "<pkg/>");
    // The only script besides post.sh that prints something, which lets the log test tell a script
    // with output from silent ones.
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), shellScript(log + "echo pre done\n")));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("clean.sh"), shellScript(log)));
    // The last argument is the condition number that other chunks refer to. yes.sh is condition 0
    // and exits 0, so it holds; no.sh is condition 1 and exits 1, so it does not. Entries built
    // with a trailing 1 must therefore be skipped, the one with a trailing 0 installed, and those
    // without a number installed unconditionally.
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("yes.sh"), shellScript(log + "exit 0\n"), 0));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("no.sh"), shellScript(log + "exit 1\n"), 1));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), shellScript(log + postCommands)));
    w.addChunk(USER_KERNEL_CHUNK, sysFileBody("new kernel\n"));
    // A kind the installer has no step for must not stop the update: the first test still expects
    // exit code 0 with this chunk in the package.
    w.addChunk(21, "a chunk kind of a later package library");
    // Parents come before children, as the log shows directories being made in package order:
    // /rootfs/usr has to exist before /rootfs/usr/lib.
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/usr"), ext3(0755)));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/usr/lib"), ext3(0750)));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    // VFAT entries carry attribute bits instead of a mode. 0x80 ends up as FAT attribute 0x02
    // (hidden), and the 0xA0 of config.ini below as 0x03, so its extra 0x20 is the read-only bit.
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/tarn_usr/data"), vfat(0x80)));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/skipped"), ext3(0755, 1)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/usr/lib/libz.so.1"), "zlib", ext3(0640)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_usr/data/config.ini"), "[a]\nb=1\n", vfat(0xA0)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/usr/chosen.txt"), "chosen", ext3(0644, 0)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/usr/skipped.txt"), "skipped", ext3(0644, 1)));
    w.addChunk(LINK_CHUNK, linkBody(QStringLiteral("/rootfs/usr/lib/libz.so"), QStringLiteral("libz.so.1")));
    w.addChunk(LINK_CHUNK, linkBody(QStringLiteral("/rootfs/usr/lib/skip"), QStringLiteral("libz.so.1"), 1));
    w.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/opt/app.tar.gz"), appArchive("app").data));
    w.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/opt/skip.tar.gz"), appArchive("skip").data, 1));
    return w;
}

// post.sh shows the state of the update partition while it runs.
const QByteArray ShowUpdateMount = "mount | grep /update\necho post two\n";

// Listed in mount order, which both the log and the recorded calls must follow. The two PCM
// partitions have to stay last, because the product id test takes the first four entries as the
// ones mounted for every product.
const QStringList SystemPartitions{QStringLiteral("/kernel"), QStringLiteral("/rootfs"), QStringLiteral("/tarn_sys"),
                                   QStringLiteral("/tarn_usr"), QStringLiteral("/qsm_pcm"), QStringLiteral("/bkp_pcm")};
// complete() restores in its own order.
const QStringList RestoreOrder{QStringLiteral("/kernel"), QStringLiteral("/rootfs"), QStringLiteral("/tarn_usr"),
                               QStringLiteral("/tarn_sys"), QStringLiteral("/qsm_pcm"), QStringLiteral("/bkp_pcm")};

// Gives the log lines for partitions that all mount; a failed mount logs ": failed." instead and
// is checked separately.
QStringList mountLines(const QStringList &partitions)
{
    QStringList lines;
    for (const QString &p : partitions)
        lines << QStringLiteral("Mounting partition ") + p + QStringLiteral(": succeeded.");
    return lines;
}

} // namespace

// Runs one full update and checks it from three sides: the complete log, the recorded calls of the
// system tools, and the resulting files with their owners, modes and attributes.
TEST(SystemUpdateRun, InstallsEveryChunkKindAndHonoursConditions)
{
    E2eSandbox box;
    // An older kernel is in place first, so that the later check proves a replacement and not just
    // a first install.
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    const QString record = box.path(QStringLiteral("scripts.txt"));
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(systemPackage(record, ShowUpdateMount).writeTo(pkg));

    // The two times bracket the run. The log holds the moments at which entries were stamped,
    // which no fixed text can match, so maskNow() gets this window and the expected lines say
    // <now>.
    const QDateTime start = QDateTime::currentDateTime();
    const RunResult result = box.install(pkg);
    const QDateTime end = QDateTime::currentDateTime();
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});

    QStringList expected = openingLines(pkg, 22);
    // These lines are compared word for word, odd spellings and spacing included, so they must
    // mirror the program's messages exactly. Both archives are opened here, even "skip", because
    // the condition scripts run only later. Script output is split at line ends and indented: "pre
    // done\n" gives one text line and one blank one, while a silent script gives just the blank
    // one.
    expected << expand({
        "    extracting 'app_tart andapp_md5' from tar file 'app.tar.gz'...",
        "    extracting 'skip_tart andskip_md5' from tar file 'skip.tar.gz'...",
        "OK.",
        "Extracting script's chunks...",
        "   extracting script pre.sh", "        extracted.",
        "   extracting script clean.sh", "        extracted.",
        "   extracting script yes.sh", "        extracted.",
        "   extracting script no.sh", "        extracted.",
        "   extracting script post.sh", "        extracted.",
        "   script chunks extracted.",
        "OK.",
        "Executing script '/pre.sh '...",
        "            process output:", "                pre done", "                ",
        "OK.",
        "Executing script '/clean.sh '...",
        "            process output:", "                ",
        "OK.",
        "Executing condition scripts...",
        "Executing script '{tmp}/script/yes.sh '...",
        "            process output:", "                ",
        "    exit: true.",
        "Executing script '{tmp}/script/no.sh '...",
        "            process output:", "                ",
        "    exit: false.",
        "Determine if partitions have write request ...",
        "OK.",
    }, box);
    // Without a format.sh in the package, the mounts follow the write request step directly; the
    // format test shows the extra lines that otherwise come between.
    expected << mountLines(SystemPartitions);
    // For /rootfs the sum is 4 (libz.so.1) + 6 (chosen.txt) + 20 (tool) + 8 (readme) = 38 bytes.
    // skipped.txt and the "skip" archive do not count, as condition 1 is false, and neither do
    // directories, links or the kernel, so /kernel stays at 0. Free space is looked up only where
    // something is required. The available 4294967296 bytes are 4194304 KiB times 1024.
    expected << expand({
        "Calculating required memory space...",
        "    file '{emmc}/rootfs/usr/lib/libz.so.1': required size: 4 bytes.",
        "        effective required size: 4 bytes.",
        "    file '{emmc}/tarn_usr/data/config.ini': required size: 8 bytes.",
        "        effective required size: 8 bytes.",
        "    file '{emmc}/rootfs/usr/chosen.txt': required size: 6 bytes.",
        "        effective required size: 6 bytes.",
        "    extracting 'app_tart' from tar file 'app.tar.gz'...",
        "        file './bin/tool': required size: 20 bytes.",
        "            effective required size: 20 bytes.",
        "        file './share/readme': required size: 8 bytes.",
        "            effective required size: 8 bytes.",
        "OK.",
        "Calcolating required memory for any partition...",
        "    '/boot' required: 0 bytes.",
        "    '/service' required: 0 bytes.",
        "    '/update' required: 0 bytes.",
        "    '/kernel' required: 0 bytes.",
        "    '/rootfs' required: 38 bytes.",
        "        '/rootfs' available: 4294967296 bytes.",
        "    '/tarn_sys' required: 0 bytes.",
        "    '/tarn_usr' required: 8 bytes.",
        "        '/tarn_usr' available: 4294967296 bytes.",
        "    '/qsm_pcm' required: 0 bytes.",
        "    '/bkp_pcm' required: 0 bytes.",
        "OK.",
        "Extracting user kernel...",
        "    extracting '{emmc}/kernel/uImage'",
        "        user kernel chunk extracted.",
        "OK.",
        "Extracting directories chunks...",
        "    creating dir /rootfs/usr...",
        "            setting date time: <now> to: '{emmc}/rootfs/usr'.",
        "    completed successfully.",
        "    creating dir /rootfs/usr/lib...",
        "            setting date time: <now> to: '{emmc}/rootfs/usr/lib'.",
        "    completed successfully.",
        "    creating dir /rootfs/opt...",
        "            setting date time: <now> to: '{emmc}/rootfs/opt'.",
        "    completed successfully.",
        "    creating dir /tarn_usr/data...",
        "            setting date time: <now> to: '{emmc}/tarn_usr/data'.",
        "    completed successfully.",
        "        condition [1] not satisfied for dir creation: '/rootfs/skipped'.",
        "OK.",
        "Extracting and installing tar files...",
        "    checking extraction destination directory '{emmc}/rootfs/opt'",
        "    dearchiving '/rootfs/opt/app.tar.gz and installing in '{emmc}/rootfs/opt'",
        "        verifying md5 checksum for each extracted file...",
        "            all MD5 files verified.",
        "        verifying tar elements sucessfully creation...",
        "            setting date time: <now> to: '{emmc}/rootfs/opt/bin/'.",
        "            setting date time: <now> to: '{emmc}/rootfs/opt/bin/tool'.",
        "            setting date time: <now> to: '{emmc}/rootfs/opt/bin/t'.",
        "            setting date time: <now> to: '{emmc}/rootfs/opt/share/'.",
        "            setting date time: <now> to: '{emmc}/rootfs/opt/share/readme'.",
        "        completed successfully.",
        "        condition [1] not satisfied for tar creation: '/rootfs/opt/skip.tar.gz'.",
        "OK.",
        "Extracting and installing files...",
        "    installing '{emmc}/rootfs/usr/lib/libz.so.1'",
        "    completed successfully.",
        "    installing '{emmc}/tarn_usr/data/config.ini'",
        "    completed successfully.",
        "    installing '{emmc}/rootfs/usr/chosen.txt'",
        "    completed successfully.",
        "        condition [1] not satisfied for file creation: '/rootfs/usr/skipped.txt'.",
        "OK.",
        "Extracting links...",
        "        creating link /rootfs/usr/lib/libz.so --> libz.so.1",
        "            setting date time: <now> to: '{emmc}/rootfs/usr/lib/libz.so'.",
        "        completed successfully.",
        "        condition [1] not satisfied for link creation: /rootfs/usr/lib/skip",
        "OK.",
        "Executing script 'post.sh'...",
        "            process output:",
        "                standin on {emmc}/update type standin (ro,relatime)",
        "                post two",
        "                ",
        "OK.",
        "Committing user kernel...",
        "    renaming '{emmc}/kernel/uImage'",
        "        user kernel chunk file committed.",
        "OK.",
        "Update completed sucessfully.",
    }, box);
    // Compares the log as a whole, so an additional, missing or reordered message fails the test
    // as well.
    expectLines(maskNow(box.logLines(QStringLiteral("001_success.log")), start, end), expected);

    // Scripts: each ran once, in order, with no argument.
    const QString scripts = box.sandbox.temp() + QStringLiteral("/script/");
    // Each recorded line is "$0 $#": the full path below the scratch directory, then 0 for no
    // arguments. Comparing the list in order proves that the condition scripts run after clean.sh
    // and before post.sh.
    QStringList ran;
    for (const char *name : {"pre.sh", "clean.sh", "yes.sh", "no.sh", "post.sh"})
        ran << scripts + QLatin1String(name) + QStringLiteral(" 0");
    EXPECT_EQ(Sandbox::readFile(record).split(QLatin1Char('\n'), Qt::SkipEmptyParts), ran);
    // The scripts have to be removed from the scratch directory once the run is over.
    EXPECT_TRUE(QDir(scripts).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(box.sandbox.temp()).entryList(QDir::Files).isEmpty()) << "scratch lists stay in /tmp";

    // Partitions: each system partition held from its mount to the end, "/update" for "post.sh".
    QStringList calls;
    // Builds the exact call list in the order of the run: mounts, space queries, post.sh, then the
    // release of everything.
    for (const QString &p : SystemPartitions)
        calls << remount(box, p);
    // Only /rootfs and /tarn_usr are asked for free space, since every other partition requires 0
    // bytes. "/update" is made writable only after post.sh, which is why the script itself saw it
    // as "ro" in the log.
    calls << QStringLiteral("df -k ") + box.emmc(QStringLiteral("/rootfs"))
          << QStringLiteral("df -k ") + box.emmc(QStringLiteral("/tarn_usr"))
          << QStringLiteral("mount") // post.sh's own look at the table
          << remount(box, QStringLiteral("/update"));
    for (const QString &p : RestoreOrder)
        calls << giveBack(box, p);
    // "/update" is given back last, after the system partitions.
    calls << giveBack(box, QStringLiteral("/update"));
    const QStringList recorded = box.calls();
    EXPECT_EQ(recorded, calls);

    // The user kernel, committed after post.sh.
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QStringLiteral("new kernel\n"));
    // The new kernel is written under the .tmp name and renamed at commit, so a leftover .tmp
    // would mean that the commit copied the file or never happened.
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/kernel/uImage.tmp"))));

    // ext3 entries: mode and owner.
    const std::pair<const char *, int> modes[] = {
        {"/rootfs/usr", 0755}, {"/rootfs/usr/lib", 0750}, {"/rootfs/usr/lib/libz.so.1", 0640}, {"/rootfs/usr/chosen.txt", 0644}};
    for (const auto &[path, mode] : modes) {
        // lstat looks at the entry itself and would not follow a link to another file's owner or
        // mode.
        const struct stat info = E2eSandbox::lstatOf(box.emmc(QLatin1String(path)));
        // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
        // sticky bits, so a stray special bit fails too.
        EXPECT_EQ(int(info.st_mode & 07777), mode) << path;
        EXPECT_EQ(info.st_uid, testUid()) << path;
        EXPECT_EQ(info.st_gid, testGid()) << path;
    }
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/usr/lib/libz.so.1"))), QStringLiteral("zlib"));

    // VFAT entries: FAT flags only (hidden; read-only and hidden).
    EXPECT_EQ(E2eSandbox::fatAttributes(box.emmc(QStringLiteral("/tarn_usr/data"))), QStringLiteral("0x02"));
    EXPECT_EQ(E2eSandbox::fatAttributes(box.emmc(QStringLiteral("/tarn_usr/data/config.ini"))), QStringLiteral("0x03"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/tarn_usr/data/config.ini"))), QStringLiteral("[a]\nb=1\n"));

    // The link, owned like its chunk says.
    const QString link = box.emmc(QStringLiteral("/rootfs/usr/lib/libz.so"));
    // symLinkTarget() returns an absolute path, so it shows where the link leads but not what is
    // stored in it. The raw text is read below, because the link must stay relative, as its chunk
    // says.
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), box.emmc(QStringLiteral("/rootfs/usr/lib/libz.so.1")));
    // readlink() writes no terminating zero. The zeroed buffer and the length of one byte less
    // than its size guarantee one for the string comparison.
    char text[64] = {};
    ASSERT_GT(::readlink(QFile::encodeName(link).constData(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "libz.so.1");
    EXPECT_EQ(E2eSandbox::lstatOf(link).st_uid, testUid());

    // The tar tree, without its describing members.
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/bin/tool"))),
              QStringLiteral("#!/bin/sh\necho tool\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/share/readme"))), QStringLiteral("read me\n"));
    EXPECT_TRUE(QFileInfo(box.emmc(QStringLiteral("/rootfs/opt/bin/t"))).isSymLink());
    // An exact listing: app.tar.gz, app_tart and app_md5 must not remain beside the unpacked tree.
    EXPECT_EQ(QDir(box.emmc(QStringLiteral("/rootfs/opt"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("bin"), QStringLiteral("share")}));

    // Nothing of what the false condition guards.
    for (const char *path : {"/rootfs/skipped", "/rootfs/usr/skipped.txt", "/rootfs/usr/lib/skip"})
        EXPECT_FALSE(QFileInfo(box.emmc(QLatin1String(path))).isSymLink() ||
                     QFileInfo::exists(box.emmc(QLatin1String(path))))
            << path;
}

// post.sh runs between writing the new kernel and renaming it, so its failure has to stop the
// update before the commit.
TEST(SystemUpdateRun, FailingPostScriptLeavesTheKernelUncommitted)
{
    E2eSandbox box;
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    // The script writes to both streams and ends with 3. Only the standard output, "half done",
    // reaches the log, and the program's own exit code is 1, not the script's 3.
    ASSERT_TRUE(systemPackage(box.path(QStringLiteral("scripts.txt")), "echo broken >&2\necho half done\nexit 3\n")
                    .writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")});
    const QStringList log = box.logLines(QStringLiteral("001_error.log"));
    // Compares everything from the post.sh line to the end of the log, so any commit message after
    // "FAILED." would be caught.
    EXPECT_EQ(linesFrom(log, QStringLiteral("Executing script 'post.sh'...")),
              (QStringList{QStringLiteral("Executing script 'post.sh'..."), QStringLiteral("            process output:"),
                           QStringLiteral("                half done"), QStringLiteral("                "),
                           QStringLiteral("FAILED.")}))
        << joined(log);

    // At this point the old uImage is already gone and the new kernel exists only as uImage.tmp.
    // Nothing is rolled back: the files installed before post.sh remain too.
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/kernel/uImage"))));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage.tmp"))), QStringLiteral("new kernel\n"));
    EXPECT_TRUE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/usr/lib/libz.so.1")))) << "installed files stay";
    // Even after a failure the run ends by giving "/update" back, which takes the last two
    // recorded calls.
    const QStringList calls = box.calls();
    EXPECT_EQ(calls.mid(calls.size() - 2), giveBack(box, QStringLiteral("/update")));
}

// The update partition cannot be taken back after "post.sh": the log stays closed.
TEST(SystemUpdateRun, UpdatePartitionThatCannotBeMountedAfterPostScriptFailsSilently)
{
    E2eSandbox box;
    // post.sh itself succeeds here, so the only cause of the failure is the mount of "/update"
    // that follows it.
    box.standIns.setMountFails(box.emmc(QStringLiteral("/update")), true);
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(systemPackage(box.path(QStringLiteral("scripts.txt")), "echo fine\n").writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")});
    const QStringList log = box.logLines(QStringLiteral("001_error.log"));
    // last() must not be called on an empty list, so the test stops here if there is no log.
    ASSERT_FALSE(log.isEmpty());
    // The script's output and result are logged only once "/update" is writable again. Since that
    // never happens, the line announcing the script stays the last one, without a "FAILED.".
    EXPECT_EQ(log.last(), QStringLiteral("Executing script 'post.sh'..."));
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/kernel/uImage"))));
}

// Product ids: "5" has the two PCM partitions, "0" to "4" do not, others are unsupported.
TEST(SystemUpdateRun, ProductIdDecidesThePcmPartitions)
{
    struct Case {
        QString productId; // null: no product id file
        bool ok;
        bool pcm;
    };
    // The ids end in a line break, as in a text file, and must be recognised all the same. "7" and
    // a missing file have to fail in the same way.
    for (const Case &c : {Case{QStringLiteral("5\n"), true, true}, Case{QStringLiteral("3\n"), true, false},
                          Case{QStringLiteral("7\n"), false, false}, Case{QString(), false, false}}) {
        SCOPED_TRACE(c.productId.isNull() ? std::string("no id") : c.productId.toStdString());
        E2eSandbox box;
        box.setProductId(c.productId);
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        PackageWriter w = packageOfType(2);
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
        // One byte for /rootfs makes the installer query its free space, so the "df" call checked
        // at the end shows whether the run got as far as the space check.
        w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/etc"), "x", ext3(0644)));
        ASSERT_TRUE(w.writeTo(pkg));

        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, c.ok ? 0 : 1);
        const QString logName = c.ok ? QStringLiteral("001_success.log") : QStringLiteral("001_error.log");
        EXPECT_EQ(box.logFiles(), QStringList{logName});
        const QStringList log = box.logLines(logName);

        // The first four partitions are mounted whatever the product id says; it matters only for
        // what comes after them.
        QStringList mounted = SystemPartitions.mid(0, 4);
        if (c.pcm)
            mounted << QStringLiteral("/qsm_pcm") << QStringLiteral("/bkp_pcm");
        QStringList block = mountLines(SystemPartitions.mid(0, 4));
        if (c.ok) {
            if (c.pcm)
                block << mountLines({QStringLiteral("/qsm_pcm"), QStringLiteral("/bkp_pcm")});
            // This closing line makes the block strict: for product "3" the space calculation must
            // follow the fourth mount directly, with no PCM line in between.
            block << QStringLiteral("Calculating required memory space...");
            expectBlock(log, block);
        } else {
            block << QStringLiteral("Product not supported.");
            // For an unsupported product the log must end with the four mounts and the refusal.
            EXPECT_EQ(log.mid(log.size() - block.size()), block) << joined(log);
            EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/etc"))));
        }

        QStringList calls;
        for (const QString &p : mounted)
            calls << remount(box, p);
        const QStringList recorded = box.calls();
        // Checks only the start of the call list, which cannot show whether further mounts follow.
        // The loop below therefore looks for each PCM mount explicitly, and expects none for
        // products without them.
        EXPECT_EQ(recorded.mid(0, calls.size()), calls);
        for (const QString &p : {QStringLiteral("/qsm_pcm"), QStringLiteral("/bkp_pcm")})
            EXPECT_EQ(recorded.contains(QStringLiteral("mount -w ") + box.emmc(p)), c.pcm);
        EXPECT_EQ(recorded.contains(QStringLiteral("df -k ") + box.emmc(QStringLiteral("/rootfs"))), c.ok);
    }
}

// Optional partitions may fail to mount; the required ones end the update.
TEST(SystemUpdateRun, MountFailuresOfOptionalAndRequiredPartitions)
{
    for (const QString &partition : {QStringLiteral("/tarn_usr"), QStringLiteral("/qsm_pcm"), QStringLiteral("/rootfs")}) {
        SCOPED_TRACE(partition.toStdString());
        E2eSandbox box;
        box.standIns.setMountFails(box.emmc(partition), true);
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        PackageWriter w = packageOfType(2);
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
        ASSERT_TRUE(w.writeTo(pkg));

        const bool required = partition == QLatin1String("/rootfs");
        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, required ? 1 : 0);
        // The log's name depends on the outcome, so the first file found is read; value(0) yields
        // an empty name instead of an invalid access if there is none.
        const QStringList log = box.logLines(box.logFiles().value(0));
        EXPECT_TRUE(log.contains(QStringLiteral("Mounting partition ") + partition + QStringLiteral(": failed.")))
            << joined(log);
        if (required) {
            EXPECT_EQ(log.last(), QStringLiteral("Mounting partition /rootfs: failed."));
            // /tarn_sys is next after /rootfs in mount order, so a missing call for it proves that
            // the update stopped at once.
            EXPECT_FALSE(box.calls().contains(QStringLiteral("mount -w ") + box.emmc(QStringLiteral("/tarn_sys"))));
        }
    }
}

// The launcher's flags reach "format.sh" first, then the partitions the package writes.
TEST(SystemUpdateRun, FormatScriptLearnsTheFormatFlagAndTheWrittenPartitions)
{
    E2eSandbox box;
    const QString record = box.path(QStringLiteral("format.txt"));
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter w = systemPartRecordingFormat(record, "echo formatted\n");
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/etc.conf"), "x", ext3(0644)));
    // Condition 2 does not hold in this run. A file that will be skipped must not count as a write
    // request either, so /tarn_sys has to be reported as unwritten.
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_sys/guarded"), "x", vfat(0, 2)));
    ASSERT_TRUE(w.writeTo(pkg));
    ASSERT_TRUE(box.writeBootParameters(pkg, QString(), 0x7FFFFFF1));

    const RunResult result = box.run({});
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The first 1 is the format flag; then come /kernel 0, /rootfs 1, /tarn_sys 0, /qsm_pcm 0 and
    // /bkp_pcm 0, in the order of the log lines below. /tarn_usr has no place in this list, so a
    // script must not count on hearing about it.
    EXPECT_EQ(Sandbox::readFile(record), QStringLiteral("1 0 1 0 0 0\n"));
    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    // The block ends with the first mount, because format.sh has to run before any system
    // partition is mounted.
    expectBlock(log, {QStringLiteral("Determine if partitions have write request ..."), QStringLiteral("OK."),
                      QStringLiteral("Partition '/kernel' has no write request."), QStringLiteral("OK."),
                      QStringLiteral("Partition '/rootfs' has at least one write request."), QStringLiteral("OK."),
                      QStringLiteral("Partition '/tarn_sys' has no write request."), QStringLiteral("OK."),
                      QStringLiteral("Partition '/qsm_pcm' has no write request."), QStringLiteral("OK."),
                      QStringLiteral("Partition '/bkp_pcm' has no write request."), QStringLiteral("OK."),
                      QStringLiteral("Executing script '/format.sh 1 0 1 0 0 0'..."),
                      QStringLiteral("            process output:"), QStringLiteral("                formatted"),
                      QStringLiteral("                "), QStringLiteral("OK."),
                      QStringLiteral("Mounting partition /kernel: succeeded.")});
    EXPECT_TRUE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/etc.conf"))));
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/tarn_sys/guarded"))));
}

// Too little room on one partition: nothing is installed.
TEST(SystemUpdateRun, FailedSpaceCheckInstallsNothing)
{
    E2eSandbox box;
    // The value is in KiB, so /rootfs offers 1024 bytes against the 2000 that the file "big"
    // needs.
    box.standIns.setAvailableKiB(box.emmc(QStringLiteral("/rootfs")), QStringLiteral("1"));
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter w = packageOfType(2);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
    w.addChunk(USER_KERNEL_CHUNK, sysFileBody("new kernel\n"));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/dir"), ext3(0755)));
    // This file would fit on its own partition, yet it must not be installed: the check covers the
    // whole package before anything is written.
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_usr/small"), "s", vfat(0)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/big"), QByteArray(2000, 'b'), ext3(0644)));
    ASSERT_TRUE(w.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    const QStringList log = box.logLines(QStringLiteral("001_error.log"));
    // Partitions are checked in a fixed order and the first shortage ends the check. /tarn_usr
    // comes after /rootfs, so it has no line here and no "df" call.
    EXPECT_EQ(linesFrom(log, QStringLiteral("Calcolating required memory for any partition...")),
              (QStringList{QStringLiteral("Calcolating required memory for any partition..."),
                           QStringLiteral("    '/boot' required: 0 bytes."),
                           QStringLiteral("    '/service' required: 0 bytes."),
                           QStringLiteral("    '/update' required: 0 bytes."),
                           QStringLiteral("    '/kernel' required: 0 bytes."),
                           QStringLiteral("    '/rootfs' required: 2000 bytes."),
                           QStringLiteral("        Not enough memory on partition '/rootfs'. Required: 2000, "
                                          "available: 1024")}))
        << joined(log);
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/dir"))));
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/rootfs/big"))));
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/tarn_usr/small"))));
    // Neither a temporary kernel nor a changed old one: the space check comes before the kernel is
    // extracted.
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/kernel/uImage.tmp"))));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QStringLiteral("old kernel\n"));
    EXPECT_FALSE(box.calls().contains(QStringLiteral("df -k ") + box.emmc(QStringLiteral("/tarn_usr"))));
}

// File payloads compressed in zlib blocks or as FLAC, encrypted with either cipher, or both.
TEST(SystemUpdateRun, CompressedAndEncryptedFilesAreInstalled)
{
    E2eSandbox box;
    QByteArray content;
    // 7919 leaves 138 when divided by 251, so the bytes run 0, 138, 25 and so on, repeating after
    // 251. That period does not fit power-of-two block sizes, so lost or swapped blocks show up in
    // the comparison. The largest product, 149999 * 7919, is about 1.19 billion and still fits an
    // int.
    for (int i = 0; i < 150000; ++i)
        content += char((i * 7919) % 251);
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    PackageWriter w = packageOfType(2);
    for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
        w.addChunk(SCRIPT_CHUNK, scriptBody(QLatin1String(name), shellScript("exit 0\n")));
    // The plain content is passed along with the stored form, and the installed file has to match
    // the plain content.
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/zlib.bin"), content, ext3(0644), zlibBlocks(content)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/blowfish.bin"), content.left(70000), ext3(0644),
                                    encrypted(content.left(70000), CIPHER_BLOWFISH)));
    // Both ciphers work on 8-byte blocks. 70000 bytes fill 8750 of them exactly, while 100 bytes
    // leave 4 over, so this file also shows that the installed length is the true one and not
    // rounded to a block.
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_usr/des.bin"), content.left(100), vfat(0),
                                    encrypted(content.left(100), CIPHER_DES)));
    const Payload sound = flac(content.left(100000));
    // Without encoded sound the two FLAC cases would test nothing, so the test stops here.
    ASSERT_FALSE(sound.bytes.isEmpty());
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/qsm_pcm/sound.raw"), content.left(100000), vfat(0), sound));
    // The already compressed bytes are encrypted, so the installer has to decrypt first and decode
    // second. encrypted() is handed bare bytes and cannot know that they are FLAC, which is why
    // the compression is set by hand.
    Payload secretSound = encrypted(sound.bytes, CIPHER_DES);
    secretSound.compression = COMPRESSION_FLAC;
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/bkp_pcm/sound.raw"), content.left(100000), vfat(0), secretSound));
    ASSERT_TRUE(w.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << joined(box.logLines(box.logFiles().value(0)));
    // The content is binary, so it is compared as raw bytes; readFile() gives text, and decoding
    // could alter the values.
    const auto bytesOf = &Sandbox::readBytes;
    EXPECT_EQ(bytesOf(box.emmc(QStringLiteral("/rootfs/zlib.bin"))), content);
    EXPECT_EQ(bytesOf(box.emmc(QStringLiteral("/rootfs/blowfish.bin"))), content.left(70000));
    EXPECT_EQ(bytesOf(box.emmc(QStringLiteral("/tarn_usr/des.bin"))), content.left(100));
    // FLAC is lossless, so the decoded sound must equal the input byte for byte.
    EXPECT_EQ(bytesOf(box.emmc(QStringLiteral("/qsm_pcm/sound.raw"))), content.left(100000));
    EXPECT_EQ(bytesOf(box.emmc(QStringLiteral("/bkp_pcm/sound.raw"))), content.left(100000));
}
