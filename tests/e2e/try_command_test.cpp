// vex-pkg-tool try: the example package installed by the installer program
// into a temporary copy of a device tree.
#include "e2e/e2e_harness.h"
#include "tools/command_line.h"

#include <QRegularExpression>
#include <QTextStream>

namespace {

struct Tried {
    int status = -1;
    QString out;
    QString err;
};

Tried tool(const QStringList &arguments)
{
    Tried t;
    QTextStream out(&t.out);
    QTextStream err(&t.err);
    t.status = runPkgTool(arguments, out, err);
    return t;
}

TEST(TryCommandTest, InstallsIntoACopyAndReportsOutcomeLogAndChanges)
{
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(VEX_BIN_DIR "/vex-pkg-install"))) << "vex-pkg-install is not built";
    // try starts the installer it finds by path, which a cross-build's binary is only
    // through a binfmt_misc entry; the build machine's own build runs this test.
    if (*VEX_TEST_EMULATOR)
        GTEST_SKIP() << "try cannot start a foreign vex-pkg-install without binfmt_misc";
    Sandbox sandbox; // where try makes its temporary tree
    sandbox.setEnv("TMPDIR", sandbox.path(QStringLiteral("scratch")));
    QDir().mkpath(sandbox.path(QStringLiteral("scratch")));
    const QString pkg = sandbox.path(QStringLiteral("example.pkg"));
    Tried built = tool({QStringLiteral("build"), QStringLiteral(VEX_SOURCE_DIR "/examples/system-update/manifest.xml"),
                        QStringLiteral("-o"), pkg});
    ASSERT_EQ(built.status, 0) << built.err.toStdString();

    // A device tree of our own: it must come out of the try as it went in.
    const QString device = sandbox.path(QStringLiteral("device"));
    for (const char *p : {"boot", "service", "update/LOG", "kernel", "rootfs/etc/vex", "tarn_sys", "tarn_usr"})
        QDir().mkpath(device + QLatin1Char('/') + QLatin1String(p));
    Sandbox::writeFile(device + QStringLiteral("/rootfs/etc/vex/motd"), "old motd\n");

    const struct {
        const char *name;
        QStringList options;
        int status;
        QStringList lines;
    } cases[] = {
        {"an empty tree", {}, 0,
         {QStringLiteral("outcome: SYSTEM UPDATE COMPLETED (vex-pkg-install exit status 0)"),
          QStringLiteral("  + /rootfs/etc/vex/motd"), QStringLiteral("  + /kernel/uImage")}},
        {"a copy of a device, kept", {QStringLiteral("--device"), device, QStringLiteral("--keep")}, 0,
         {QStringLiteral("  ~ /rootfs/etc/vex/motd"), QStringLiteral("  + /rootfs/etc/vex/instrument.conf")}},
        {"a device without the kernel partition",
         {QStringLiteral("--device=") + sandbox.path(QStringLiteral("no-kernel"))}, 1,
         {QStringLiteral("outcome: SYSTEM UPDATE FAILED (vex-pkg-install exit status 1)")}},
    };
    QDir().mkpath(sandbox.path(QStringLiteral("no-kernel/update/LOG")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Tried t = tool(QStringList{QStringLiteral("try"), pkg} + c.options);
        EXPECT_EQ(t.status, c.status) << t.out.toStdString() << t.err.toStdString();
        const QStringList lines = t.out.split(QLatin1Char('\n'));
        for (const QString &line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << t.out.toStdString();
        const QRegularExpressionMatch log = QRegularExpression(QStringLiteral("(?m)^log: (.*)$")).match(t.out);
        ASSERT_TRUE(log.hasMatch()) << t.out.toStdString();
        EXPECT_TRUE(QFileInfo(log.captured(1)).isFile()) << log.captured(1).toStdString();
        EXPECT_EQ(log.captured(1).endsWith(QStringLiteral("_success.log")), c.status == 0);
        const QRegularExpressionMatch kept = QRegularExpression(QStringLiteral("(?m)^kept: (\\S*)")).match(t.out);
        EXPECT_EQ(kept.hasMatch(), c.options.contains(QStringLiteral("--keep")));
        if (kept.hasMatch()) {
            EXPECT_EQ(Sandbox::readFile(kept.captured(1) + QStringLiteral("/emmc/rootfs/etc/vex/motd")),
                      Sandbox::readFile(QStringLiteral(VEX_SOURCE_DIR "/examples/system-update/rootfs/etc/vex/motd")));
        }
    }
    EXPECT_EQ(Sandbox::readFile(device + QStringLiteral("/rootfs/etc/vex/motd")), QStringLiteral("old motd\n"));
    // Only the kept tree and the logs of the others remain.
    EXPECT_EQ(QDir(sandbox.path(QStringLiteral("scratch"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

} // namespace
