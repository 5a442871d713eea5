/*
 * Checks the rules by which the tool judges, at build time, whether the installer could carry a
 * package out. Certain failures must stop the build with one error per manifest line; doubtful
 * ones give a warning, and verify must then repeat the finding from the finished package. Each
 * table case supplies a header and entries, writes them as a manifest and compares the tool's
 * whole error text. The later tests turn to damaged or split packages, to the resolving of link
 * targets, and to what the real programs print.
 */
#include "tool_fixture.h"
#include "support/project_program.h"

#include "tools/install_rules.h"
#include "tools/package_writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace {

// Adds two small sources that the manifests in this file refer to as src/s.sh and src/f.
class InstallRulesTest : public ToolTest
{
protected:
    // The base class is fully constructed at this point, so its sandbox can already be written to.
    InstallRulesTest()
    {
        writeSource(QStringLiteral("s.sh"), "#!/bin/sh\n");
        writeSource(QStringLiteral("f"), "f");
    }
    // Hands back the run without judging it, because the tests here expect failures and warnings
    // as well as success.
    ToolRun buildOnly(const QString &manifest)
    {
        return runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package()});
    }
};

// Makes one script entry. A negative condition leaves the attribute out, while 0 and above write
// it: script("c.sh", 1) ends in condition="1".
QString script(const char *name, int condition = -1)
{
    return QStringLiteral("  <script name=\"%1\" source=\"src/s.sh\"%2/>\n")
        .arg(QLatin1String(name), condition < 0 ? QString() : QStringLiteral(" condition=\"%1\"").arg(condition));
}

// What the installer is certain to refuse or skip: build refuses it, each
// reason on one line at the manifest line it concerns (the header is line 2).
TEST_F(InstallRulesTest, BuildRefusesWhatTheInstallerRefusesOrSkips)
{
    // A file under condition 7, for which no case here has a script. It serves both as the skipped
    // chunk and as the skipped target of a link.
    const QString file7 = QStringLiteral("  <file source=\"src/f\" destination=\"/rootfs/f\" condition=\"7\"/>\n");
    const struct {
        const char *what;
        QString header;
        QString entries;
        QStringList errors;
    } cases[] = {
        {"type 2 without clean.sh", QStringLiteral("  <header type=\"2\"/>\n"), script("pre.sh") + script("post.sh"),
         {QStringLiteral("2: a type 2 package needs the script \"clean.sh\": the installer runs it whether or not the "
                         "package carries it")}},
        {"condition without its script", QStringLiteral("  <header type=\"3\"/>\n"), script("pre.sh") + file7,
         {QStringLiteral("4: condition 7 has no condition script: the installer always skips this chunk")}},
        {"library 8.0", QStringLiteral("  <header type=\"3\" installer-lib=\"8.0\"/>\n"), script("pre.sh"),
         {QStringLiteral("2: built with package library v8.0; the installer requires v7.10")}},
        {"type 3 without scripts", QStringLiteral("  <header type=\"3\"/>\n"),
         QStringLiteral("  <dir path=\"/rootfs/d\"/>\n"),
         {QStringLiteral("2: a type 3 package needs at least one script chunk: without one the installer fails at "
                         "\"Executing condition scripts...\"")}},
        {"unknown type", QStringLiteral("  <header type=\"7\"/>\n"), QString(),
         {QStringLiteral("2: package type 7: the installer installs types 1, 2 and 3 only")}},
        // Each fails at the files or links, after the scripts, directories and archives ran.
        {"a file where the package creates a directory", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh") + QStringLiteral("  <dir path=\"/rootfs/d/e\"/>\n"
                                           "  <file source=\"src/f\" destination=\"/rootfs/d\"/>\n"),
         {QStringLiteral("5: the package creates /rootfs/d as a directory: the installer cannot put a file in its place")}},
        {"a file at a partition root", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh") + QStringLiteral("  <file source=\"src/f\" destination=\"/tarn_usr\"/>\n"),
         {QStringLiteral("4: /tarn_usr is the root of a partition: the installer cannot put a file in its place")}},
        {"file names ending in / and /.", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh") + QStringLiteral("  <file source=\"src/f\" destination=\"/rootfs/\"/>\n"
                                           "  <file source=\"src/f\" destination=\"/rootfs/d/.\"/>\n"),
         {QStringLiteral("4: /rootfs/ ends in \"/\": it names a directory, and the installer fails where it would "
                         "write the file"),
          QStringLiteral("5: /rootfs/d/. ends in \"/.\": it names a directory, and the installer fails where it would "
                         "write the file")}},
        {"a link where the package creates a directory", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh") + QStringLiteral("  <dir path=\"/rootfs/d\"/>\n"
                                           "  <link path=\"/rootfs/d\" target=\"f\"/>\n"),
         {QStringLiteral("5: the package creates /rootfs/d as a directory: the installer cannot put a link in its place")}},
        {"a file inside a file", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh") + QStringLiteral("  <file source=\"src/f\" destination=\"/rootfs/f\"/>\n"
                                           "  <file source=\"src/f\" destination=\"/rootfs/f/g\"/>\n"),
         {QStringLiteral("5: the package writes /rootfs/f as a file: nothing can be installed in it")}},
        {"check-target on a skipped file", QStringLiteral("  <header type=\"3\"/>\n"),
         script("pre.sh", 1) + file7
             + QStringLiteral("  <link path=\"/rootfs/l\" target=\"f\" check-target=\"true\"/>\n"),
         {QStringLiteral("4: condition 7 has no condition script: the installer always skips this chunk"),
          QStringLiteral("5: check-target: the target /rootfs/f comes only from chunks the installer skips")}},
    };
    // The cases share one package name and no build may succeed, so a package left by any case
    // would show up at the end of its round.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString manifest = writeManifest(c.entries, c.header);
        const ToolRun run = buildOnly(manifest);
        EXPECT_EQ(run.status, 1);
        QString expected;
        // The errors are joined in table order, so the tool must also report them in that order,
        // each with its own program name and manifest path.
        for (const QString &error : c.errors)
            expected += QStringLiteral("vex-pkg-tool: ") + manifest + QLatin1Char(':') + error + QLatin1Char('\n');
        // Comparing the whole text also proves that no other rule speaks up; a new rule that
        // touches one of these manifests needs its line added to the table.
        EXPECT_EQ(run.err, expected);
        EXPECT_FALSE(QFile::exists(package()));
    }
}

// What the installer only ignores or may survive: a warning, and the package is built.
TEST_F(InstallRulesTest, BuildWarnsOfWhatTheInstallerIgnores)
{
    const struct {
        const char *what;
        QString header;
        QString entries;
        QString warning;
    } cases[] = {
        {"target not in the package", defaultHeader(),
         QStringLiteral("  <link path=\"/rootfs/usr/lib/libz.so\" target=\"libz.so.1\" check-target=\"yes\"/>\n"),
         QStringLiteral("6: check-target: the package does not carry the target /rootfs/usr/lib/libz.so.1; the link "
                        "fails unless the instrument has it")},
        {"a file in a type 1 package", QStringLiteral("  <header type=\"1\"/>\n"),
         QStringLiteral("  <file source=\"src/f\" destination=\"/rootfs/f\"/>\n"),
         QStringLiteral("3: a type 1 package installs only boot and service files: the installer ignores this chunk")},
        {"a boot file in a type 2 package", defaultHeader(), QStringLiteral("  <sysfile kind=\"mlo\" source=\"src/f\"/>\n"),
         QStringLiteral("6: a type 2 package installs no boot or service file: the installer ignores this chunk")},
        // Files, links and archives go into directories the package does not make.
        {"a file's directory", defaultHeader(),
         QStringLiteral("  <file source=\"src/f\" destination=\"/tarn_usr/sounds/alarm.raw\"/>\n"),
         QStringLiteral("6: the package does not create /tarn_usr/sounds; the install fails unless the instrument has it")},
        {"a link's directory", defaultHeader(), QStringLiteral("  <link path=\"/rootfs/opt/vex/l\" target=\"x\"/>\n"),
         QStringLiteral("6: the package does not create /rootfs/opt/vex; the install fails unless the instrument has it")},
        {"an archive's destination", defaultHeader(),
         QStringLiteral("  <tar source=\"src/tree\" destination=\"/rootfs/opt/help\"/>\n"),
         QStringLiteral("6: the package does not create /rootfs/opt/help; the install fails unless the instrument has it")},
        {"a directory made under another condition", defaultHeader(),
         script("c.sh", 1) + QStringLiteral("  <dir path=\"/rootfs/opt\" condition=\"1\"/>\n"
                                            "  <file source=\"src/f\" destination=\"/rootfs/opt/f\"/>\n"),
         QStringLiteral("8: the package creates /rootfs/opt only under condition 1; the install fails unless the "
                        "instrument has it")},
        {"a file where a directory is made under another condition", defaultHeader(),
         script("c.sh", 1) + QStringLiteral("  <dir path=\"/rootfs/d\" condition=\"1\"/>\n"
                                            "  <file source=\"src/f\" destination=\"/rootfs/d\"/>\n"),
         QStringLiteral("8: the package creates /rootfs/d as a directory under condition 1: the file fails when that "
                        "condition holds")},
        {"one destination twice", defaultHeader(),
         QStringLiteral("  <file source=\"src/f\" destination=\"/rootfs/f\"/>\n"
                        "  <link path=\"/rootfs//f\" target=\"x\"/>\n"),
         QStringLiteral("7: an earlier entry has the same destination /rootfs/f: the installer installs both, and this "
                        "one last")},
    };
    // Only the archive case needs this file: it makes src/tree a directory that can be packed.
    writeSource(QStringLiteral("tree/x"), "x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString manifest = writeManifest(c.entries, c.header);
        const ToolRun run = buildOnly(manifest);
        // A warning must not change the exit status, and the package has to be written, since
        // verify reads it next.
        EXPECT_EQ(run.status, 0);
        // Exactly one line is expected, so each manifest may break only the rule it is meant for.
        EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: warning: ") + manifest + QLatin1Char(':') + c.warning + QLatin1Char('\n'));
        // verify names the same finding, at the chunk's offset.
        const ToolRun verify = runTool({QStringLiteral("verify"), package()});
        EXPECT_EQ(verify.status, 0);
        // Verify has no manifest to refer to, so it places the finding by an offset in the
        // package. Its lines also start with "warning:" and not with the program name.
        EXPECT_TRUE(verify.err.startsWith(QStringLiteral("warning: offset ")));
        // The text from the first space on is compared, which drops the manifest line number: "6:
        // check-target: ..." becomes " check-target: ...". The offset in verify's line is
        // therefore not checked.
        EXPECT_TRUE(verify.err.endsWith(c.warning.mid(c.warning.indexOf(QLatin1Char(' '))) + QLatin1Char('\n')))
            << str(verify.err);
    }
}

// Directories that are there when the entry is installed need no word.
TEST_F(InstallRulesTest, BuildIsQuietAboutDirectoriesThatAreThere)
{
    // The subdirectory matters: the archive brings "sub" with it, and an entry below puts a file
    // into /rootfs/opt/vex/help/sub.
    writeSource(QStringLiteral("tree/sub/x"), "x");
    // One manifest holds all the quiet cases, so a warning for any of them fails the test and its
    // text names the path. The two scripts come first because an entry under condition 1 or 2
    // would be an error without a script for that condition.
    const ToolRun run = buildOnly(writeManifest(
        script("a.sh", 1) + script("b.sh", 2)
        // a partition root and a directory every root file system has
        + QStringLiteral("  <file source=\"src/f\" destination=\"/tarn_usr/f\"/>\n"
                         "  <link path=\"/rootfs/usr/lib/libx.so\" target=\"libx.so.1\"/>\n"
                         // made by a directory inside it, and by the same condition
                         "  <dir path=\"/rootfs/opt/vex/help\"/>\n"
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/f\"/>\n"
                         "  <dir path=\"/rootfs/opt/b\" condition=\"2\"/>\n"
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/b/f\" condition=\"2\"/>\n"
                         // possibly made by the archive extracted before the files
                         "  <tar source=\"src/tree\" destination=\"/rootfs/opt/vex/help\"/>\n"
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/vex/help/sub/f\"/>\n"
                         // alternatives: one destination under two conditions
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/conf\" condition=\"1\"/>\n"
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/conf\" condition=\"2\"/>\n"
                         // paths the installer takes as written: "." and doubled slashes inside
                         "  <file source=\"src/f\" destination=\"/rootfs/opt/./g\"/>\n"
                         "  <file source=\"src/f\" destination=\"/rootfs//opt/h\"/>\n")));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, QString());
    // The rules run again on the finished package, where the entries are chunks and no longer
    // manifest elements, and they must be just as quiet.
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).err, QString());
}

TEST_F(InstallRulesTest, EveryManifestErrorIsReportedUpToALimit)
{
    QString entries = QStringLiteral("  <file source=\"src/f\" destination=\"/nowhere\"/>\n"
                                     "  <dir path=\"/rootfs/d\" mode=\"999\"/>\n"
                                     "  <link path=\"/rootfs/l\"/>\n");
    QString manifest = writeManifest(entries);
    ToolRun run = buildOnly(manifest);
    EXPECT_EQ(run.status, 1);
    const QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // This has to be an ASSERT, because the loop below reads three lines by index.
    ASSERT_EQ(lines.size(), 3) << str(run.err);
    // Only the place and the opening bracket of the element's name are compared, so the wording of
    // the messages can change without touching this test.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lines.at(i).startsWith(QStringLiteral("vex-pkg-tool: %1:%2: <").arg(manifest).arg(6 + i))) << str(lines.at(i));

    // With these there are 33 faulty entries, well above the limit.
    for (int i = 0; i < 30; ++i)
        entries += QStringLiteral("  <dir path=\"/x%1\"/>\n").arg(i);
    manifest = writeManifest(entries);
    run = buildOnly(manifest);
    // 21 lines are 20 errors and the closing line that says the rest is not shown. Changing the
    // limit means changing this number.
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 21);
    EXPECT_TRUE(run.err.endsWith(QStringLiteral("vex-pkg-tool: ") + manifest
                                 + QStringLiteral(": too many errors; the rest of the manifest is not shown\n")))
        << str(run.err);
}

// Calls the rule directly, without building a package, to pin down how a link's target is turned
// into a path as the package writes it.
TEST(LinkTargetInPackage, ResolvesAsTheInstallerDoes)
{
    // A relative target starts from the link's directory: "../share/y" seen from /rootfs/usr/lib/x
    // gives /rootfs/usr/share/y. An absolute target is a path on the running instrument, so
    // /usr/lib/libz.so.1 gains /rootfs in front, a path already under /rootfs stays as it is, and
    // /emmc/kernel/uImage becomes /kernel/uImage.
    const struct {
        const char *link;
        const char *target;
        const char *expected;
    } cases[] = {
        {"/rootfs/usr/lib/libz.so", "libz.so.1", "/rootfs/usr/lib/libz.so.1"},
        {"/rootfs/usr/lib/x", "../share/y", "/rootfs/usr/share/y"},
        {"/rootfs/l", "/usr/lib/libz.so.1", "/rootfs/usr/lib/libz.so.1"},
        {"/rootfs/l", "/rootfs/etc/x", "/rootfs/etc/x"},
        {"/rootfs/l", "/emmc/kernel/uImage", "/kernel/uImage"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(InstallRules::linkTargetInPackage(QLatin1String(c.link), QLatin1String(c.target)), QLatin1String(c.expected));
}

// list and verify fail on what is not a whole package, and say why on stderr.
TEST_F(InstallRulesTest, DamagedPackagesFailListAndVerify)
{
    // The file is large for two reasons: half of the package still ends inside its body, and the
    // whole needs several volumes of 64K.
    writeSource(QStringLiteral("big"), QByteArray(300000, 'b'));
    build(writeManifest(QStringLiteral("  <file source=\"src/big\" destination=\"/rootfs/big\"/>\n")));
    const QByteArray whole = Sandbox::readBytes(package());
    // Stays 0 if the list does not show the file, which the ASSERT below catches before the offset
    // is used in an expected message.
    qint64 bigAt = 0;
    const ToolRun listed = runTool({QStringLiteral("list"), package(), QStringLiteral("--json")});
    for (const QJsonValue &c : QJsonDocument::fromJson(listed.out.toUtf8()).object().value(QStringLiteral("chunks")).toArray()) {
        if (c[QStringLiteral("name")].toString() == QLatin1String("/rootfs/big"))
            bigAt = c[QStringLiteral("offset")].toInteger();
    }
    ASSERT_GT(bigAt, 0);
    const QString split = package(QStringLiteral("split.pkg"));
    // At 65536 bytes a volume, four hold 262144 bytes and five hold 327680, so a package of a
    // little over 300000 bytes makes five. With five, one can be lost from the middle while later
    // ones remain. mid(16) leaves out the old lead-in, which would otherwise be in the new package
    // twice.
    ASSERT_EQ(PackageWriter().addRaw(whole.mid(16)).writeVolumes(split, 65536).size(), 5);
    // The lead-in is the writer's own zeros; volume 3 goes missing.
    QFile::remove(split + QStringLiteral(".003"));

    // A case gives either bytes or the name of an existing path. The garbage begins with a full
    // lead-in of 16 bytes, so it gets past the length check and fails for want of a header chunk.
    // The cut package keeps about 150000 bytes while the chunk still claims a body of 300058,
    // which is the mismatch its message reports.
    const struct {
        const char *what;
        QByteArray bytes; // written as bad.pkg, unless empty
        QString name;
        QString message;
    } cases[] = {
        {"garbage", QByteArray(16, '\0') + QByteArray("\x11\x22\x33\x44\x55\x66\x77\x08garbage!", 16), QString(),
         QStringLiteral("no header chunk")},
        {"shorter than the lead-in", QByteArray("abc"), QString(),
         QStringLiteral("the package is shorter than its 16-byte lead-in")},
        {"cut inside a chunk", whole.left(whole.size() / 2), QString(),
         QStringLiteral("offset %1: file: the body of 300058 bytes runs past the end of the package").arg(bigAt)},
        {"a later volume", QByteArray(), split + QStringLiteral(".002"),
         QStringLiteral(": a later volume; give the first one, ") + split + QStringLiteral(".001")},
        {"the split package's base name", QByteArray(), split,
         QStringLiteral(": no such file; the package is split into volumes: give ") + split + QStringLiteral(".001")},
        {"a missing middle volume", QByteArray(), split + QStringLiteral(".001"),
         split + QStringLiteral(".003 is missing (volumes up to ") + split
             + QStringLiteral(".005 are there; the installer stops at the gap)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QString path = c.name;
        // An empty name means that the case brings its own bytes; bad.pkg is overwritten by each
        // such case.
        if (path.isEmpty()) {
            path = package(QStringLiteral("bad.pkg"));
            ASSERT_TRUE(Sandbox::writeFile(path, c.bytes));
        }
        // Both commands must fail alike, so a script can rely on the status of either.
        for (const char *command : {"list", "verify"}) {
            const ToolRun run = runTool({QLatin1String(command), path});
            EXPECT_EQ(run.status, 1) << command;
            // The message is searched for anywhere in the error text, because what stands around
            // it may differ between the two commands.
            EXPECT_TRUE(run.err.contains(c.message)) << command << ": " << str(run.err);
            // The reason must not turn up in standard output, where it could be taken for part of
            // the listing.
            EXPECT_FALSE(run.out.contains(c.message)) << command;
        }
    }
}

// The programs themselves: versions, and Qt's own complaints kept from the user.
TEST_F(InstallRulesTest, ProgramsShowTheirVersionAndNoQtMessages)
{
    // Both programs are started as real processes, and both must report the same version line
    // after their own name.
    for (const char *program : {"vex-pkg-tool", "vex-pkg-install"}) {
        QProcess p;
        setProjectProgram(p, QLatin1String(program), {QStringLiteral("--version")});
        p.start();
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0);
        // The text is compared exactly, so a new version number of the tool or the package library
        // has to be entered here too.
        EXPECT_EQ(p.readAllStandardOutput(), QByteArray(program) + " 1.28.2 (package library 3.17.7.10)\n");
        EXPECT_EQ(p.readAllStandardError(), QByteArray());
    }

    // The bytes repeat the values 0 to 6, which zlib compresses well, and 50000 of them give a
    // stream long enough to be damaged inside.
    QByteArray data;
    for (int i = 0; i < 50000; ++i)
        data.append(char(i % 7));
    writeSource(QStringLiteral("z"), data);
    build(writeManifest(QStringLiteral("  <file source=\"src/z\" destination=\"/rootfs/z\" compression=\"zlib\"/>\n")));
    QByteArray bytes = Sandbox::readBytes(package());
    const ToolRun list = runTool({QStringLiteral("list"), package(), QStringLiteral("--json")});
    const QJsonArray chunks = QJsonDocument::fromJson(list.out.toUtf8()).object().value(QStringLiteral("chunks")).toArray();
    // Will hold the file offset where the compressed data begins, taken from the tool's own JSON
    // listing and not worked out from the package layout a second time.
    qint64 block = 0;
    for (const QJsonValue &c : chunks) {
        // Into the first zlib stream: past its record header and length.
        if (c[QStringLiteral("name")].toString() == QLatin1String("/rootfs/z"))
            block = c[QStringLiteral("payloadOffset")].toInteger() + 8 + 4;
    }
    // If the entry is not listed, the value stays 0; if it is listed without a payload offset, the
    // sum is 0 + 8 + 4 = 12. Anything above 12 therefore proves that a real offset was found.
    ASSERT_GT(block, 12);
    // XOR with a value other than zero is sure to change the byte, whatever it was. The package
    // keeps its length and every offset in it stays right, so the fault lies in the compressed
    // data alone.
    bytes[block + 10] = char(bytes[block + 10] ^ 0x55);
    ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    // Runs as a process of its own because Qt sends its warnings to the standard error of the
    // process, where a user would see them.
    QProcess verify;
    setProjectProgram(verify, QStringLiteral("vex-pkg-tool"), {QStringLiteral("verify"), package()});
    verify.start();
    ASSERT_TRUE(verify.waitForFinished(60000));
    EXPECT_EQ(verify.exitCode(), 1);
    const QByteArray err = verify.readAllStandardError();
    // The tool's own explanation must be there, while Qt's warning, which carries the function
    // name qUncompress, must not. The two checks belong together: the second alone would also pass
    // if nothing at all were reported.
    EXPECT_TRUE(err.contains("does not uncompress")) << err.toStdString();
    EXPECT_FALSE(err.contains("qUncompress")) << err.toStdString();
}

} // namespace
