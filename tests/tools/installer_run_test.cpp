// A tool-built package given to the installer program itself.
#include "e2e/e2e_harness.h"
#include "tools/command_line.h"

#include <QTextStream>

namespace {

// Runs the tool's build command inside the test process, with "build" put before the given
// arguments. Its normal output goes to a local string and is dropped; its error text is handed
// back through errors, so that a failed build can be explained. The result is the tool's exit
// status, 0 on success.
int buildPackage(const QStringList &arguments, QString &errors)
{
    QString output;
    QTextStream out(&output);
    QTextStream err(&errors);
    return runPkgTool(QStringList{QStringLiteral("build")} + arguments, out, err);
}

TEST(InstallerRunTest, InstallerAppliesABuiltPackage)
{
    // The build always makes the installer before this test; its absence is a fault.
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(VEX_BIN_DIR "/vex-pkg-install"))) << "vex-pkg-install is not built";
    E2eSandbox box;
    // EXPECT rather than ASSERT: a failed write marks the test as failed but does not leave the
    // lambda's caller.
    const auto source = [&](const QString &name, const QByteArray &content) {
        EXPECT_TRUE(Sandbox::writeFile(box.path(QStringLiteral("src/") + name), content));
    };
    source(QStringLiteral("MLO"), "first stage\n");
    source(QStringLiteral("service.uImage"), "service kernel\n");
    source(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
    source(QStringLiteral("post.sh"), "#!/bin/sh\nexit 0\n");
    // The cipher entry stores these 300000 bytes uncompressed, so with the 100K limit below the
    // package needs at least three volumes.
    source(QStringLiteral("vexd"), QByteArray(300000, 'v'));
    source(QStringLiteral("tree/share/readme"), "read me\n");
    // An older kernel is already in place, so the later check shows that the file was replaced and
    // not merely created.
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    source(QStringLiteral("uImage"), "new kernel\n");
    const QString manifest = box.path(QStringLiteral("update.xml"));
    // The sources are relative to the manifest's directory. The <dir> comes before the entries
    // that are placed in it, and the checked link comes after the file it points to.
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

    // Only the first volume is named; the later ones have to be found from it for the large file
    // to arrive whole.
    const RunResult result = box.install(pkg + QStringLiteral(".001"));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // When this fails, the lines of the first log are printed. value(0) gives an empty name if
    // there is no log at all, where at(0) would abort.
    ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")})
        << box.logLines(box.logFiles().value(0)).join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/boot/MLO"))), QStringLiteral("first stage\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/service/uImage"))), QStringLiteral("service kernel\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QStringLiteral("new kernel\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/vex/vexd"))).size(), 300000);
    EXPECT_EQ(E2eSandbox::permissions(box.emmc(QStringLiteral("/rootfs/opt/vex/vexd"))), 0755);
    // 0x02 is the FAT attribute bit for hidden, which the manifest asked for with fat="hidden".
    EXPECT_EQ(E2eSandbox::fatAttributes(box.emmc(QStringLiteral("/tarn_sys/vexd.bak"))), QStringLiteral("0x02"));
    // symLinkTarget() returns an absolute path, so the relative target vex/vexd is compared as
    // resolved against /rootfs/opt.
    EXPECT_EQ(QFileInfo(box.emmc(QStringLiteral("/rootfs/opt/vexd"))).symLinkTarget(),
              box.emmc(QStringLiteral("/rootfs/opt/vex/vexd")));
    // The tar holds what is inside src/tree, not the directory itself: tree/share/readme arrives
    // as share/readme below the destination.
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/rootfs/opt/vex/share/readme"))), QStringLiteral("read me\n"));
}

} // namespace
