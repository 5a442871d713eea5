// A tool-built package given to the installer program itself.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"
#include "tools/command_line.h"

#include <QTextStream>

namespace {

// Only the error text reaches the caller; standard output goes into a local string and is dropped.
// The stream appends to errors, so a caller that wants the text of one run hands in an empty
// string.
int runTool(const QStringList &arguments, QString &errors)
{
    QString output;
    QTextStream out(&output);
    QTextStream err(&errors);
    return runPkgTool(arguments, out, err);
}

// Puts "build" in front of the arguments, so callers give only the manifest and the options. The
// result is the tool's status, 0 on success.
int buildPackage(const QStringList &arguments, QString &errors)
{
    QString output;
    QTextStream out(&output);
    QTextStream err(&errors);
    return runPkgTool(QStringList{QStringLiteral("build")} + arguments, out, err);
}

// Lays out sources and a manifest in a sandbox, has the tool build a split package from them, runs
// the installer on its first volume and reads the outcome back from the sandbox's emmc directory.
TEST(InstallerRunTest, InstallerAppliesABuiltPackage)
{
    // The build always makes the installer before this test; its absence is a fault.
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(VEX_BIN_DIR "/vex-pkg-install"))) << "vex-pkg-install is not built";
    E2eSandbox box;
    const auto source = [&](const QString &name, const QByteArray &content) {
        EXPECT_TRUE(Sandbox::writeFile(box.path(QStringLiteral("src/") + name), content));
    };
    source(QStringLiteral("MLO"), "first stage\n");
    source(QStringLiteral("service.uImage"), "service kernel\n");
    source(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
    source(QStringLiteral("post.sh"), "#!/bin/sh\nexit 0\n");
    // Packed twice by the manifest. The copy for /tarn_sys asks for no compression, so its 300000
    // bytes alone need more than two volumes of 100K, and the installer has to read across volume
    // borders.
    source(QStringLiteral("vexd"), QByteArray(300000, 'v'));
    source(QStringLiteral("tree/share/readme"), "read me\n");
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    source(QStringLiteral("uImage"), "new kernel\n");
    const QString manifest = box.path(QStringLiteral("update.xml"));
    // The directory /rootfs/opt/vex is listed before the file and the tar that go into it, and the
    // vexd file before the link that checks its target. That target is relative to the link's own
    // directory: vex/vexd under /rootfs/opt is /rootfs/opt/vex/vexd.
    Sandbox::writeFile(manifest, "<package>\n"
                                 "  <header type=\"3\"/>\n"
                                 "  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
                                 "  <script name=\"post.sh\" source=\"src/post.sh\"/>\n"
                                 "  <sysfile kind=\"mlo\" source=\"src/MLO\"/>\n"
                                 "  <sysfile kind=\"service-kernel\" source=\"src/service.uImage\"/>\n"
                                 "  <sysfile kind=\"user-kernel\" source=\"src/uImage\"/>\n"
                                 "  <dir path=\"/rootfs/opt/vex\" mode=\"0755\"/>\n"
                                 "  <file source=\"src/vexd\" destination=\"/rootfs/opt/vex/vexd\" mode=\"0755\" compression=\"zlib\"/>\n"
                                 "  <file source=\"src/vexd\" destination=\"/tarn_sys/vexd.bak\" fat=\"hidden\" cipher=\"blowfish\"/>\n"
                                 "  <link path=\"/rootfs/opt/vexd\" target=\"vex/vexd\" check-target=\"true\"/>\n"
                                 "  <tar source=\"src/tree\" destination=\"/rootfs/opt/vex\" compression=\"bzip2\"/>\n"
                                 "</package>\n");
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    QString errors;
    ASSERT_EQ(buildPackage({manifest, QStringLiteral("-o"), pkg, QStringLiteral("--volume-size"), QStringLiteral("100K")},
                           errors),
              0)
        << errors.toStdString();

    // With a volume size given, the package lies in numbered volumes, so the installer is handed
    // update.pkg.001 and not update.pkg.
    const RunResult result = box.install(pkg + QStringLiteral(".001"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The whole list is compared, so a second log or an error log fails too. In the message,
    // value(0) yields an empty name when there is no log at all.
    ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")})
        << box.logLines(box.logFiles().value(0)).join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/boot/MLO"))), QStringLiteral("first stage\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/service/uImage"))), QStringLiteral("service kernel\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QStringLiteral("new kernel\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/vex/vexd"))).size(), 300000);
    EXPECT_EQ(E2eSandbox::permissions(box.emmc(QStringLiteral("/rootfs/opt/vex/vexd"))), 0755);
    // Hidden is bit 0x02 of a FAT attribute byte; a further attribute would change the number.
    EXPECT_EQ(E2eSandbox::fatAttributes(box.emmc(QStringLiteral("/tarn_sys/vexd.bak"))), QStringLiteral("0x02"));
    EXPECT_EQ(QFileInfo(box.emmc(QStringLiteral("/rootfs/opt/vexd"))).symLinkTarget(),
              box.emmc(QStringLiteral("/rootfs/opt/vex/vexd")));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/vex/share/readme"))), QStringLiteral("read me\n"));
}

// What verify reports of a package is what the installer does with it: an
// error where the install fails after its scripts ran, a warning where it
// fails unless the instrument already has a directory.
TEST(InstallerRunTest, VerifyNamesWhatMakesTheInstallFail)
{
    using namespace e2e;
    const auto dir = [](const char *path) { return dirBody(QLatin1String(path), ext3(0755)); };
    const auto file = [](const char *path) { return fileBody(QLatin1String(path), "x", ext3(0644)); };
    // One package per row: its type, its chunks, and what verify and the installer must each say
    // of it. The error field picks the severity expected of verify; the installer must fail in
    // every row.
    const struct {
        const char *what;
        int type;
        QList<std::pair<quint32, QByteArray>> chunks;
        const char *finding; // as verify ends its line
        bool error;
        const char *logLine; // as the installer's log has it, {emmc} for its root
    } cases[] = {
        {"a file where a directory is made", 2, {{DIR_CHUNK, dir("/rootfs/d")}, {FILE_CHUNK, file("/rootfs/d")}},
         "the package creates /rootfs/d as a directory: the installer cannot put a file in its place", true,
         "        File extraction failed on file: '{emmc}/rootfs/d'"},
        {"a file at a partition root", 2, {{FILE_CHUNK, file("/rootfs")}},
         "/rootfs is the root of a partition: the installer cannot put a file in its place", true,
         "        File extraction failed on file: '{emmc}/rootfs'"},
        {"a file name ending in /.", 2, {{DIR_CHUNK, dir("/rootfs/d")}, {FILE_CHUNK, file("/rootfs/d/.")}},
         "/rootfs/d/. ends in \"/.\": it names a directory, and the installer fails where it would write the file",
         true, "        File extraction failed on file: '{emmc}/rootfs/d/.'"},
        {"a link where a directory is made", 2,
         {{DIR_CHUNK, dir("/rootfs/d")}, {LINK_CHUNK, linkBody(QStringLiteral("/rootfs/d"), QStringLiteral("x"), -1, 0)}},
         "the package creates /rootfs/d as a directory: the installer cannot put a link in its place", true,
         "        error creating link /rootfs/d->x"},
        {"a directory nobody makes", 2, {{FILE_CHUNK, file("/tarn_usr/sounds/alarm.raw")}},
         "the package does not create /tarn_usr/sounds; the install fails unless the instrument has it", false,
         "        Invalid destination directory for file: '{emmc}/tarn_usr/sounds/alarm.raw'"},
        {"type 3 without a script chunk", 3, {{DIR_CHUNK, dir("/rootfs/d")}},
         "a type 3 package needs at least one script chunk: without one the installer fails at \"Executing "
         "condition scripts...\"",
         true, "   no chunk scripts found."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox for each row keeps earlier files and logs out, so the log of this run is
        // number 001.
        E2eSandbox box;
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        PackageWriter writer = c.type == 2 ? systemPartRecordingFormat(box.path(QStringLiteral("format.txt")))
                                           : packageOfType(c.type);
        // Table order is package order: the directory chunk goes in before the file or link that
        // clashes with it.
        for (const auto &[type, body] : c.chunks)
            writer.addChunk(type, body);
        ASSERT_TRUE(writer.writeTo(pkg));

        QString errors;
        // An error makes verify return 1, a warning alone leaves it at 0. The row for
        // /tarn_usr/sounds therefore expects 0 here and still a failed install below, as the test
        // does not create that directory in the sandbox.
        EXPECT_EQ(runTool({QStringLiteral("verify"), pkg}, errors), c.error ? 1 : 0);
        QString line;
        for (const QString &l : errors.split(QLatin1Char('\n'))) {
            // The severity stands at the start of the line, so only the end is matched here and
            // the start is checked below.
            if (l.endsWith(QLatin1String(c.finding)))
                line = l;
        }
        EXPECT_FALSE(line.isEmpty()) << errors.toStdString();
        EXPECT_EQ(line.startsWith(QLatin1String("warning: ")), !c.error) << line.toStdString();

        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        const QStringList log = box.logLines(QStringLiteral("001_error.log"));
        // The log line must match as a whole, leading spaces included. {emmc} becomes this
        // sandbox's root; a row without it, such as the link's, is compared unchanged.
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.logLine).replace(QStringLiteral("{emmc}"), box.emmc())))
            << log.join(QLatin1Char('\n')).toStdString();
    }
}

} // namespace
