/*
 * Packs a package with many kinds of entry and checks that the tool's cat command gives back the
 * content each entry would have once installed. The fixture writes the package and its source tree
 * into the sandbox before each test, and the tests compare cat's output with those source files.
 * Entries with no content of their own must fail with a message and print nothing.
 */
#include "tool_fixture.h"

#include "support/project_program.h"
#include "support/rich_package.h"

#include <QProcess>

namespace {

class CatTest : public ToolTest
{
protected:
    // Both steps use ASSERT: a fatal failure in SetUp makes GoogleTest skip the test body, so no
    // test runs cat on a package that was not written.
    void SetUp() override
    {
        QByteArray bytes;
        QString error;
        ASSERT_TRUE(buildRichPackage(sources(), bytes, error)) << str(error);
        ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    }
    QString sources() const { return sandbox.path(QStringLiteral("rich")); }
};

TEST_F(CatTest, WritesOneEntrysInstalledContent)
{
    // `path` is what cat is asked for; `source` is relative to sources().
    struct Case {
        const char *path;
        const char *source;
    };
    // A missing leading slash ("rootfs/opt/vex/zlib.bin") and a "." step ("help/./index.txt") must
    // still find the entry.
    const Case cases[] = {
        {"/rootfs/opt/vex/tone-c.raw", "files/tone-c.raw"}, // FLAC and DES
        {"/tarn_usr/reports/des.bin", "files/des.bin"},
        {"rootfs/opt/vex/zlib.bin", "files/zlib.bin"},
        {"/scripts/yes.sh", "scripts/yes.sh"},
        {"/kernel/uImage", "images/uImage"},
        {"/update-system/uImage", "images/update-uImage"},
        {"/rootfs/opt/vex/help/pages/one.txt", "trees/help/pages/one.txt"}, // a tar member
        {"/rootfs/opt/vex/help/./index.txt", "trees/help/index.txt"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool({QStringLiteral("cat"), package(), QLatin1String(c.path)});
        EXPECT_EQ(run.status, 0) << c.path << str(run.err);
        // The captured output is a QString, so it goes back to bytes as Latin-1; this works only
        // while each character fits in one byte.
        EXPECT_EQ(run.out.toLatin1(), Sandbox::readBytes(sources() + QLatin1Char('/') + QLatin1String(c.source))) << c.path;
    }

    // Standard output of the program takes the bytes as they are.
    QProcess program;
    setProjectProgram(program, QStringLiteral("vex-pkg-tool"),
                      {QStringLiteral("cat"), package(), QStringLiteral("/rootfs/opt/vex/blowfish.bin")});
    program.start();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.readAllStandardOutput(), Sandbox::readBytes(sources() + QStringLiteral("/files/blowfish.bin")));
}

TEST_F(CatTest, EntriesWithoutContentAreRefused)
{
    struct Case {
        const char *path;
        const char *error;
    };
    const Case cases[] = {
        {"/rootfs/opt/vex", "/rootfs/opt/vex: a directory"},
        {"/rootfs/opt/vex/current", "/rootfs/opt/vex/current: a link to plain.bin, which has no content of its own"},
        {"/rootfs/opt/vex/help/latest",
         "/rootfs/opt/vex/help/latest: a link to index.txt in /rootfs/opt/vex/help/help.tar.gz, which has no content of "
         "its own"},
        {"/rootfs/opt/vex/help/pages", "/rootfs/opt/vex/help/pages: a directory in /rootfs/opt/vex/help/help.tar.gz, "
                                       "which has no content of its own"},
        {"/rootfs/nothing", "/rootfs/nothing: no such entry in the package"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool({QStringLiteral("cat"), package(), QLatin1String(c.path)});
        EXPECT_EQ(run.status, 1) << c.path;
        // Standard output stays empty, so a redirected file never gets the error text as if it
        // were content.
        EXPECT_EQ(run.out, QString()) << c.path;
        EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: ") + QLatin1String(c.error) + QLatin1Char('\n'));
    }
    // A missing path is a usage error (2), unlike a path that names nothing usable (1).
    EXPECT_EQ(runTool({QStringLiteral("cat"), package()}).status, 2);
}

} // namespace
