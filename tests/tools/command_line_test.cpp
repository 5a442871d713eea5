/*
 * Checks the command line as a user meets it: exit status, the exact text on standard error, help
 * pages and the files left behind. Status 2 stands for a wrong call and status 1 for a correct
 * call that could not be carried out. Most tests call runTool and compare its captured status and
 * text, while the last one starts the real program as a process. The helpers that write sources
 * and manifests work in the test's sandbox, so the expected messages are put together from sandbox
 * paths.
 */
#include "tool_fixture.h"
#include "support/project_program.h"

#include <QProcess>

namespace {

// `message` is only the part between "vex-pkg-tool: " and the line that points to the help.
struct UsageCase {
    QStringList arguments;
    const char *message;
};

TEST_F(ToolTest, UsageErrorsExitWithTwoAndPointToTheCommandsHelp)
{
    // A value missing after the short "-o" is reported under the long name '--output', so messages
    // name an option the same way whichever form was typed.
    const UsageCase cases[] = {
        {{}, "no command given"},
        {{QStringLiteral("pack")}, "unknown command 'pack'"},
        {{QStringLiteral("build")}, "build takes one manifest"},
        {{QStringLiteral("build"), QStringLiteral("m.xml")}, "build needs -o OUT.pkg"},
        {{QStringLiteral("build"), QStringLiteral("m.xml"), QStringLiteral("-o")}, "option '--output' needs a value"},
        {{QStringLiteral("build"), QStringLiteral("m.xml"), QStringLiteral("-o"), QStringLiteral("x.pkg"),
          QStringLiteral("--volume-size=0")},
         "--volume-size needs a positive number of bytes, not '0'"},
        {{QStringLiteral("build"), QStringLiteral("m.xml"), QStringLiteral("-o"), QStringLiteral("x.pkg"),
          QStringLiteral("--volume-size"), QStringLiteral("10")},
         "--volume-size 10 is below the minimum of 64K"},
        {{QStringLiteral("build"), QStringLiteral("m.xml"), QStringLiteral("-o"), QStringLiteral("x.pkg"),
          QStringLiteral("--compress")},
         "unknown option '--compress'"},
        {{QStringLiteral("list")}, "list takes one package"},
        {{QStringLiteral("list"), QStringLiteral("a.pkg"), QStringLiteral("--json=yes")}, "option '--json' takes no value"},
        {{QStringLiteral("verify"), QStringLiteral("a.pkg"), QStringLiteral("b.pkg")}, "verify takes one package"},
        {{QStringLiteral("verify"), QStringLiteral("a.pkg"), QStringLiteral("--key-file")}, "option '--key-file' needs a value"},
        {{QStringLiteral("handover"), QStringLiteral("a.pkg"), QStringLiteral("--flags=x"), QStringLiteral("-o"),
          QStringLiteral("mem")},
         "--flags needs a 32-bit number, not 'x'"},
        {{QStringLiteral("watch"), QStringLiteral("--timeout")}, "option '--timeout' needs a value"},
        {{QStringLiteral("watch"), QStringLiteral("-x")}, "unknown option '-x'"},
    };
    for (const UsageCase &c : cases) {
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 2) << str(c.arguments.join(' '));
        // The hint names a command only if the tool knows it. With {"build"} it reads "Try
        // 'vex-pkg-tool build --help'"; with no arguments, or with the unknown "pack", it reads
        // "Try 'vex-pkg-tool --help'".
        const QString command = c.arguments.size() > 0 && c.arguments.first() != QLatin1String("pack")
            ? QLatin1Char(' ') + c.arguments.first() : QString();
        // arg() applies to the last literal alone, so the message text before it is never searched
        // for place markers.
        EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: ") + QLatin1String(c.message)
                               + QStringLiteral("\nTry 'vex-pkg-tool%1 --help'\n").arg(command));
        EXPECT_TRUE(run.out.isEmpty());
    }
}

// --opt=value, "--" and --help reach every command through the one parser.
TEST_F(ToolTest, EveryCommandTakesTheSameOptionForms)
{
    // The two handover runs below write to this one file, so the second also shows that an
    // existing output is accepted.
    const QString mem = sandbox.path(QStringLiteral("ocm_ram"));
    const QString dashed = sandbox.path(QStringLiteral("-update.pkg"));
    ASSERT_EQ(runTool({QStringLiteral("handover"), QStringLiteral("/a.pkg"), QStringLiteral("--output=") + mem,
                       QStringLiteral("--flags=0x1")}).status, 0);
    EXPECT_TRUE(QFileInfo(mem).isFile());
    // Here the value is joined to the short option without a space, and the package name itself
    // begins with "-".
    ASSERT_EQ(runTool({QStringLiteral("handover"), QStringLiteral("-o") + mem, QStringLiteral("--"), QStringLiteral("-a.pkg")})
                  .status, 0);
    // After "--" a name beginning with "-" is a package, not an option.
    const ToolRun list = runTool({QStringLiteral("list"), QStringLiteral("--"), dashed});
    // Nothing was written at this path, so list fails at its work with 1; a status of 2 would mean
    // that the name had been rejected as an option.
    EXPECT_EQ(list.status, 1);
    EXPECT_TRUE(list.err.startsWith(QStringLiteral("vex-pkg-tool: ") + dashed)) << str(list.err);
    for (const char *command : {"build", "sign", "list", "verify", "watch", "handover"}) {
        // --help must win even though a stray argument and an unknown option come before it;
        // otherwise the run would end with status 2.
        const ToolRun help = runTool({QLatin1String(command), QStringLiteral("x"), QStringLiteral("--bogus"), QStringLiteral("--help")});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: vex-pkg-tool ") + QLatin1String(command))) << command;
    }
}

TEST_F(ToolTest, EveryCommandHasHelp)
{
    const QStringList commands[] = {{QStringLiteral("--help")},
                                    {QStringLiteral("build"), QStringLiteral("--help")},
                                    {QStringLiteral("list"), QStringLiteral("-h")},
                                    {QStringLiteral("verify"), QStringLiteral("--help")}};
    for (const QStringList &arguments : commands) {
        const ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 0);
        // A list of one argument is the bare --help, which shows the general page; the longer ones
        // must show the page of the command they name.
        const QString usage = arguments.size() == 1 ? QStringLiteral("Usage: vex-pkg-tool <command>")
                                                    : QStringLiteral("Usage: vex-pkg-tool ") + arguments.first();
        EXPECT_TRUE(run.out.startsWith(usage)) << str(run.out);
    }
}

TEST_F(ToolTest, ErrorsNameTheFileAndTheReason)
{
    const QString manifest = sandbox.path(QStringLiteral("manifest.xml"));
    const QString missing = sandbox.path(QStringLiteral("missing.pkg"));
    const QString key = sandbox.path(QStringLiteral("short.key"));
    // Three bytes are neither 8 raw bytes nor 16 hexadecimal digits, so the key is refused for its
    // length.
    Sandbox::writeFile(key, "abc");
    writeSource(QStringLiteral("odd.raw"), "123");
    writeManifest(QStringLiteral("  <file source=\"src/gone\" destination=\"/rootfs/a\"/>\n"));

    struct Case {
        QStringList arguments;
        QString error;
    };
    // The manifest names a missing source in each build case that reads it, yet the bad package
    // name and the bad key are the only errors expected there. Both must therefore be checked, and
    // end the build, before the sources are looked at.
    const Case cases[] = {
        {{QStringLiteral("build"), missing, QStringLiteral("-o"), package()},
         missing + QStringLiteral(": cannot read the manifest: No such file or directory")},
        {{QStringLiteral("build"), manifest, QStringLiteral("-o"), package()},
         manifest + QStringLiteral(":6: ") + src(QStringLiteral("gone")) + QStringLiteral(": not a readable regular file")},
        {{QStringLiteral("build"), manifest, QStringLiteral("-o"), sandbox.path(QStringLiteral("update.package"))},
         sandbox.path(QStringLiteral("update.package"))
             + QStringLiteral(": the package name must end in a three-letter extension such as .pkg")},
        {{QStringLiteral("build"), manifest, QStringLiteral("-o"), package(), QStringLiteral("--key-file"), key},
         key + QStringLiteral(": not a key: expected 8 raw bytes or 16 hexadecimal digits")},
        {{QStringLiteral("list"), missing}, missing + QStringLiteral(": cannot open the package (or one of its volumes)")},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 1);
        // The whole of standard error is compared, so a second message or a stray warning fails
        // the case too.
        EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: ") + c.error + QLatin1Char('\n'));
    }
    EXPECT_FALSE(QFile::exists(package())); // nothing is left of a failed build

    // This replaces the manifest in place: the returned path is not used, because `manifest` above
    // already names the file that writeManifest writes.
    writeManifest(QStringLiteral("  <file source=\"src/odd.raw\" destination=\"/rootfs/a\" compression=\"flac\"/>\n"));
    const ToolRun odd = runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package()});
    EXPECT_EQ(odd.status, 1);
    // A 16-bit sample takes two bytes, so the three bytes of odd.raw leave half a sample over. The
    // message gives the manifest line first and then the source file.
    EXPECT_EQ(odd.err, QStringLiteral("vex-pkg-tool: ") + manifest + QStringLiteral(":6: ") + src(QStringLiteral("odd.raw"))
                           + QStringLiteral(": FLAC needs 16-bit samples, but the file has an odd length (3 bytes)\n"));
}

TEST_F(ToolTest, RebuildRemovesVolumesThatWouldExtendTheNewPackage)
{
    // The size is chosen for its volume counts. 330000 bytes need six volumes of 64K (five hold
    // 327680) and three of 128K (two hold 262144), so the second build leaves .004 to .006 over
    // unless it removes them.
    writeSource(QStringLiteral("data"), QByteArray(330000, 'd'));
    const QString manifest = writeManifest(QStringLiteral("  <file source=\"src/data\" destination=\"/rootfs/data\"/>\n"));
    build(manifest, {QStringLiteral("--volume-size"), QStringLiteral("64K")});
    ASSERT_TRUE(QFile::exists(package(QStringLiteral("update.pkg.006"))));
    build(manifest, {QStringLiteral("--volume-size"), QStringLiteral("128K")});
    // The last volume of the new set must stay; only the numbers after it are removed.
    EXPECT_TRUE(QFile::exists(package(QStringLiteral("update.pkg.003"))));
    EXPECT_FALSE(QFile::exists(package(QStringLiteral("update.pkg.004"))));
    // Without --volume-size the package is a single file, so the numbered volumes of the earlier
    // builds must go as well.
    build(manifest);
    EXPECT_FALSE(QFile::exists(package(QStringLiteral("update.pkg.002"))));
    // Verify reads the package by its plain name, which shows that removing the old volumes left
    // the new file whole.
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).status, 0);

    // A missing output directory is made.
    const QString nested = package(QStringLiteral("out/a/b/update.pkg"));
    EXPECT_EQ(runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), nested}).status, 0);
    EXPECT_EQ(runTool({QStringLiteral("verify"), nested}).status, 0);
}

TEST_F(ToolTest, ProgramBuildsAndVerifies)
{
    writeSource(QStringLiteral("data"), "data");
    const QString manifest = writeManifest(QStringLiteral("  <file source=\"src/data\" destination=\"/rootfs/data\" cipher=\"des\"/>\n"));
    const QString program = QStringLiteral("vex-pkg-tool");
    QProcess build;
    // The program gets the same arguments a user would type, so its own start-up and output are
    // tested along with the command.
    setProjectProgram(build, program, {QStringLiteral("build"), manifest, QStringLiteral("-o"), package()});
    build.start();
    // waitForFinished also returns false when the program could not be started, so the exit code
    // below is read only after a real run.
    ASSERT_TRUE(build.waitForFinished(60000));
    EXPECT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();
    // The size is read from the finished file, and the path is encoded as a file name because the
    // comparison is made on bytes.
    EXPECT_EQ(build.readAllStandardOutput(), "wrote " + QFile::encodeName(package()) + " ("
                  + QByteArray::number(QFileInfo(package()).size()) + " bytes)\n");
    QProcess verify;
    setProjectProgram(verify, program, {QStringLiteral("verify"), package()});
    verify.start();
    ASSERT_TRUE(verify.waitForFinished(60000));
    EXPECT_EQ(verify.exitCode(), 0) << verify.readAllStandardOutput().toStdString();
    // Verify's report on standard output is not compared here; what counts is that a good package
    // causes no complaint on standard error.
    EXPECT_EQ(verify.readAllStandardError(), QByteArray());
}

} // namespace
