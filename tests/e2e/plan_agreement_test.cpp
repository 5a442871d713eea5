// vex-pkg-tool plan's verdict against what the installer program does with
// the example package on the same device tree.
#include "e2e/e2e_harness.h"
#include "tools/command_line.h"

#include <QTextStream>

namespace {

// Runs the tool inside the test process, not as a program. Its error text is appended after its
// normal output, so a failed check can print both. `output` is not cleared here; callers that
// reuse it must do so.
int tool(const QStringList &arguments, QString &output)
{
    QString errors;
    QTextStream out(&output);
    QTextStream err(&errors);
    const int status = runPkgTool(arguments, out, err);
    output += errors;
    return status;
}

TEST(PlanAgreementTest, PlanSaysWhatTheInstallerDoesWithTheExamplePackage)
{
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(VEX_BIN_DIR "/vex-pkg-install"))) << "vex-pkg-install is not built";
    const struct {
        const char *name;
        std::function<void(const E2eSandbox &)> prepare;
        bool installs;
    } cases[] = {
        {"empty partitions", [](const E2eSandbox &) {}, true},
        {"installed once already", [](const E2eSandbox &box) { ASSERT_EQ(box.install(box.path(QStringLiteral("example.pkg"))).exitCode, 0); }, true},
        {"a file where a directory goes",
         [](const E2eSandbox &box) { Sandbox::writeFile(box.emmc(QStringLiteral("/rootfs/opt")), "x"); }, false},
        {"no boot partition", [](const E2eSandbox &box) { QDir(box.emmc(QStringLiteral("/boot"))).removeRecursively(); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        E2eSandbox box;
        const QString pkg = box.path(QStringLiteral("example.pkg"));
        QString output;
        // Built before prepare() is called, because the "installed once already" case installs
        // this very file.
        ASSERT_EQ(tool({QStringLiteral("build"), QStringLiteral(VEX_SOURCE_DIR "/examples/system-update/manifest.xml"),
                        QStringLiteral("-o"), pkg},
                       output),
                  0)
            << output.toStdString();
        c.prepare(box);
        output.clear();
        // The plan has to come before the install, which changes the tree it is judged on. Both
        // then get the same expectation: 0 if the package installs, 1 if not.
        const int planned = tool({QStringLiteral("plan"), pkg, QStringLiteral("--device"), box.emmc()}, output);
        EXPECT_EQ(planned, c.installs ? 0 : 1) << output.toStdString();
        const RunResult run = box.install(pkg);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.installs ? 0 : 1) << output.toStdString();
        // The newline in front of the 1 ties the match to the start of a line, so "11 created"
        // cannot pass for "1 created".
        if (std::string(c.name) == "installed once already") {
            // Only the file whose condition script said no the first time is still to come.
            EXPECT_TRUE(output.contains(QStringLiteral("\n1 created, 0 replaced, "))) << output.toStdString();
        }
    }
}

} // namespace
