/*
 * Extracts packages with the command-line tool and compares the resulting directory with what went
 * in. SetUp writes a package of many entry kinds from sources kept in the sandbox, and the tests
 * read those sources back as the expected content. Later tests replace or alter that package to
 * see what the extractor refuses. Each run is judged by its exit status, its messages and the
 * files on disk, because a refusal must both be reported and leave no trace.
 */
#include "tool_fixture.h"

#include "package/chunk.h"
#include "support/chunk_bodies.h"
#include "support/json_schema.h"
#include "support/package_writer.h"
#include "support/rich_package.h"
#include "support/tar_writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

namespace {

// Tests share the fixed places package(), sources() and out(), all below a sandbox. A test that
// extracts twice has to clear out() itself when it wants to see the second run alone.
class ExtractTest : public ToolTest
{
protected:
    void SetUp() override
    {
        QByteArray bytes;
        QString error;
        // The helper creates the source files below sources() and returns the package's bytes, so
        // both sides of the later comparisons come from one call.
        ASSERT_TRUE(buildRichPackage(sources(), bytes, error)) << str(error);
        ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    }
    QString sources() const { return sandbox.path(QStringLiteral("rich")); }
    // Without an argument this gives the output directory with a trailing slash, on which
    // written() relies when it cuts off the prefix.
    QString out(const QString &relative = QString()) const { return sandbox.path(QStringLiteral("out/") + relative); }
    ToolRun extract(const QStringList &extra = {}) const
    {
        return runTool(QStringList{QStringLiteral("extract"), package(), QStringLiteral("-C"), out()} + extra);
    }
    // Every path below the output directory, sorted.
    QStringList written() const
    {
        QStringList names;
        // Hidden and System bring in dot files, FIFOs and broken links, so a leftover of such a
        // kind would be listed too. Links are not followed, as that would need a further flag.
        QDirIterator it(out(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            names << it.next().mid(out().size());
        // A directory iterator promises no order, and the tests compare complete lists.
        names.sort();
        return names;
    }
};

TEST_F(ExtractTest, TheRichPackageComesOutAsItsSources)
{
    const ToolRun run = extract();
    ASSERT_EQ(run.status, 0) << str(run.err);

    struct Case {
        const char *extracted;
        const char *source;
        int mode;
    };
    // Pairs an extracted path with the source it must equal. For the entries stored encrypted or
    // compressed this shows that they come out decoded. The mode is the one expected on disk and
    // not that of the source file.
    const Case files[] = {
        {"scripts/pre.sh", "scripts/pre.sh", 0755},
        {"scripts/yes.sh", "scripts/yes.sh", 0755},
        {"boot/MLO", "images/MLO", 0644},
        {"boot/u-boot.bin", "images/u-boot.bin", 0644},
        {"service/uImage", "images/service-uImage", 0644},
        {"service/vex-pkg-launcher.xml", "images/launcher.xml", 0644},
        {"update-system/uImage", "images/update-uImage", 0644},
        {"kernel/uImage", "images/uImage", 0644},
        {"rootfs/opt/vex/plain.bin", "files/plain.bin", 0644},
        {"rootfs/opt/vex/blowfish.bin", "files/blowfish.bin", 0600},
        {"tarn_usr/reports/des.bin", "files/des.bin", 0644},
        {"rootfs/opt/vex/zlib.bin", "files/zlib.bin", 0755},
        {"rootfs/opt/vex/tone-a.raw", "files/tone-a.raw", 0644},
        {"tarn_usr/reports/tone-b.raw", "files/tone-b.raw", 0644},
        {"rootfs/opt/vex/tone-c.raw", "files/tone-c.raw", 0644},
        {"rootfs/opt/vex/option-b/never.bin", "files/never.bin", 0644},
    };
    for (const Case &c : files) {
        const QString path = out(QLatin1String(c.extracted));
        EXPECT_EQ(Sandbox::readBytes(path), Sandbox::readBytes(sources() + QLatin1Char('/') + QLatin1String(c.source)))
            << c.extracted;
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so a
        // stray set-id bit would fail the comparison.
        EXPECT_EQ(int(lstatOf(path).st_mode & 07777), c.mode) << c.extracted;
    }
    EXPECT_EQ(lstatOf(out(QStringLiteral("rootfs/opt/vex/help"))).st_mode & 07777, 0750u);
    // The package's date and time are read as local time, so the expected value is worked out in
    // the zone of the machine running the test.
    EXPECT_EQ(lstatOf(out(QStringLiteral("rootfs/opt/vex/blowfish.bin"))).st_mtime,
              localTime(QStringLiteral("06/30/2024"), QStringLiteral("12:00")));
    // Links keep the package's own text; the tar tree, times included, is the source tree.
    EXPECT_EQ(readLink(out(QStringLiteral("rootfs/opt/vex/current"))), QStringLiteral("plain.bin"));
    EXPECT_EQ(readLink(out(QStringLiteral("rootfs/usr/bin/vex-zlib"))), QStringLiteral("/opt/vex/zlib.bin"));
    EXPECT_EQ(treeDifferences(sources() + QStringLiteral("/trees/help"), out(QStringLiteral("rootfs/opt/vex/help")), true),
              QStringList());
    EXPECT_TRUE(run.out.contains(QStringLiteral("file        tarn_usr/reports/des.bin  1000 bytes  fat read-only\n")))
        << str(run.out);
    EXPECT_TRUE(run.out.contains(QStringLiteral("dir         rootfs/opt/vex/option-b  mode 0755  owner 0:0  condition 1\n")))
        << str(run.out);
}

TEST_F(ExtractTest, PathsSelectEntriesAndArchivesCanStayWhole)
{
    // One path names a directory inside an archive and the other a single entry without its
    // leading slash, and both forms are accepted. Parent directories appear because the selected
    // files need them, but nothing else from the archive does.
    const ToolRun some = extract({QStringLiteral("/rootfs/opt/vex/help/pages"), QStringLiteral("boot/MLO")});
    ASSERT_EQ(some.status, 0) << str(some.err);
    EXPECT_EQ(written(), QStringList({"boot", "boot/MLO", "rootfs", "rootfs/opt", "rootfs/opt/vex", "rootfs/opt/vex/help",
                                      "rootfs/opt/vex/help/pages", "rootfs/opt/vex/help/pages/one.txt",
                                      "rootfs/opt/vex/help/pages/two.txt"}));

    // Removes the first run's files, since written() lists all that is there and would mix the two
    // results.
    QDir(out()).removeRecursively();
    // With this option the archive is written as a file of its own in its destination directory
    // and its members are not unpacked.
    const ToolRun whole = extract({QStringLiteral("--keep-archives"), QStringLiteral("/rootfs/opt/vex/help")});
    ASSERT_EQ(whole.status, 0) << str(whole.err);
    EXPECT_EQ(written(), QStringList({"rootfs", "rootfs/opt", "rootfs/opt/vex", "rootfs/opt/vex/help",
                                      "rootfs/opt/vex/help/help.tar.gz"}));

    // A path that matches nothing is an error with status 1, not an empty success, so a mistyped
    // name is noticed.
    const ToolRun missing = extract({QStringLiteral("/rootfs/nothing")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, QStringLiteral("vex-pkg-tool: /rootfs/nothing: no such entry in the package\n"));

    // For scripts: the entries written and the problem, in one document.
    const ToolRun json = extract({QStringLiteral("--json"), QStringLiteral("/kernel"), QStringLiteral("/rootfs/nothing")});
    EXPECT_EQ(json.status, 1);
    // In JSON mode the problem moves into the document and the error stream stays empty, so a
    // script has one place to read.
    EXPECT_EQ(json.err, QString());
    const QJsonObject document = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QFile schema(QStringLiteral(VEX_SOURCE_DIR "/docs/json-schema-extract-1.json"));
    ASSERT_TRUE(schema.open(QIODevice::ReadOnly));
    EXPECT_EQ(jsonSchemaViolations(document, QJsonDocument::fromJson(schema.readAll()).object()), QStringList());
    const QJsonArray entries = document.value(QStringLiteral("entries")).toArray();
    // Has to be fatal, because the next lines index the first element.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0][QStringLiteral("path")].toString(), QStringLiteral("kernel/uImage"));
    EXPECT_EQ(entries[0][QStringLiteral("size")].toInt(), 1900);
    EXPECT_EQ(document.value(QStringLiteral("problems")).toArray(),
              QJsonArray{QStringLiteral("/rootfs/nothing: no such entry in the package")});
}

// What a hostile package or a prepared directory tries, and what comes of it:
// links are written and never followed, nothing else leaves the directory.
TEST_F(ExtractTest, NothingIsWrittenOutsideTheDirectory)
{
    // A separate directory that absolute links point to. It starts empty, so anything found in it
    // later came through a link.
    const QString elsewhere = sandbox.path(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // The output directory lies two levels down so that climbing paths land in directories the
    // test can inspect. From a/b/out/rootfs, "../../.." leads to a, and from a/b/out/rootfs/t it
    // leads to a/b.
    const QString target = sandbox.path(QStringLiteral("a/b/out"));
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/rootfs")));
    // Opening a FIFO for writing blocks until something reads from it, so the extractor has to
    // notice it before it opens the name.
    ASSERT_EQ(::mkfifo(QFile::encodeName(target + QStringLiteral("/rootfs/fifo")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(elsewhere, target + QStringLiteral("/rootfs/planted")));

    writeSource(QStringLiteral("data"), "data\n");
    const QString manifest = writeManifest(
        QStringLiteral("  <file source=\"src/data\" destination=\"/rootfs/fifo\"/>\n"
                       "  <file source=\"src/data\" destination=\"/rootfs/planted/through-link\"/>\n"
                       "  <link path=\"/rootfs/up\" target=\"../../..\"/>\n"
                       "  <link path=\"/rootfs/abs\" target=\"%1\"/>\n")
            .arg(elsewhere));
    // Built without the integrity chunk, because two more chunks are appended below and a table
    // made at this point would not cover them.
    build(manifest, {QStringLiteral("--no-integrity")});
    // Each link comes before the member whose path leads through it, since the link must already
    // exist when that member is reached. The last entry is harmless and shows that extraction goes
    // on after the refusals.
    const QByteArray archive = makeTar({{"./", {}, 'd'},
                                        {"./t_tart", ""},
                                        {"./t_md5", ""},
                                        {"../dot-dot.txt", "x"},
                                        {"/absolute.txt", "x"},
                                        {"./link-out", {}, 'l', "../../.."},
                                        {"./link-out/via-relative-link.txt", "x"},
                                        {"./abs-link", {}, 'l', QFile::encodeName(elsewhere)},
                                        {"./abs-link/via-absolute-link.txt", "x"},
                                        {"./fifo-member", {}, 'p'},
                                        {"./kept.txt", "kept"}});
    PackageWriter extra;
    // From a/b/out, this path climbs to a/b/dir-up, so it would land beside the output directory.
    extra.addChunk(DIR_CHUNK, BodyBuilder().u16(0).u16(0).u16(0755).i16(-1).cstring(QStringLiteral("/rootfs/../../dir-up")));
    extra.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/t/t.tar"), archive));
    // The writer's data starts with a lead-in of its own. It is cut off, as the package already
    // has one and just the chunks may follow.
    ASSERT_TRUE(Sandbox::writeFile(package(), Sandbox::readBytes(package()) + extra.data().mid(PackageLeadInSize)));

    const ToolRun run = runTool({QStringLiteral("extract"), package(), QStringLiteral("-C"), target});
    EXPECT_EQ(run.status, 1);
    const QStringList problems = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A link in the way is reported with the member that would have passed through it, so the
    // message names both. The FIFO member is merely a warning, yet it is counted with the rest.
    const QString refusals[] = {
        QStringLiteral("rootfs/../../dir-up: a name with \"..\" would leave the directory: refused"),
        QStringLiteral("rootfs/t/t.tar: rootfs/t/../dot-dot.txt: a name with \"..\" would leave the directory: refused"),
        QStringLiteral("rootfs/t/t.tar: rootfs/t/link-out: a link or not a directory, so rootfs/t/link-out/via-relative-link.txt would "
                       "not be written inside the directory: refused"),
        QStringLiteral("rootfs/t/t.tar: rootfs/t/abs-link: a link or not a directory, so rootfs/t/abs-link/via-absolute-link.txt would "
                       "not be written inside the directory: refused"),
        QStringLiteral("rootfs/t/t.tar: /absolute.txt: an absolute name would leave the directory: refused"),
        QStringLiteral("rootfs/fifo: a FIFO is in the way: refused"),
        QStringLiteral("rootfs/planted: a link or not a directory, so rootfs/planted/through-link would not be written "
                       "inside the directory: refused"),
        QStringLiteral("warning: rootfs/t/t.tar: fifo-member: FIFO in the archive: not created"),
    };
    for (const QString &refusal : refusals)
        EXPECT_TRUE(problems.contains(QStringLiteral("vex-pkg-tool: ") + refusal)) << str(refusal) << "\n" << str(run.err);
    // The loop above accepts the messages in any order, and this count rules out further ones. The
    // links themselves and kept.txt must therefore cause no complaint.
    EXPECT_EQ(problems.size(), int(std::size(refusals))) << str(run.err);

    // Links that point outside are still created with their text unchanged: what is refused is
    // writing through them.
    EXPECT_EQ(readLink(target + QStringLiteral("/rootfs/up")), QStringLiteral("../../.."));
    EXPECT_EQ(readLink(target + QStringLiteral("/rootfs/abs")), elsewhere);
    EXPECT_EQ(readLink(target + QStringLiteral("/rootfs/t/link-out")), QStringLiteral("../../.."));
    // The FIFO found in the directory is still there, neither replaced by a file nor removed.
    EXPECT_TRUE(S_ISFIFO(lstatOf(target + QStringLiteral("/rootfs/fifo")).st_mode));
    EXPECT_EQ(Sandbox::readBytes(target + QStringLiteral("/rootfs/t/kept.txt")), QByteArray("kept"));
    // A mode of zero stands for a path that does not exist, as a real file has at least its type
    // bits set.
    EXPECT_EQ(lstatOf(target + QStringLiteral("/rootfs/t/fifo-member")).st_mode, 0u);
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // If link-out had been followed, its member would be in a/b, and so would dir-up. The check of
    // a that follows covers one level higher, where the link named up leads.
    EXPECT_EQ(QDir(sandbox.path(QStringLiteral("a/b"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("out")});
    EXPECT_EQ(QDir(sandbox.path(QStringLiteral("a"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("b")});
}

// A payload that does not match its digest never lands under its name.
TEST_F(ExtractTest, ADamagedPayloadIsNotWritten)
{
    QByteArray bytes = Sandbox::readBytes(package());
    const QByteArray plain = Sandbox::readBytes(sources() + QStringLiteral("/files/plain.bin"));
    // plain.bin is stored as it is, so its bytes can be found in the package by searching. A
    // result of -1 would mean they are not there, and the assertion stops the test before that is
    // used as an index.
    const qsizetype at = bytes.indexOf(plain);
    ASSERT_GT(at, 0);
    // Flips a single bit of the payload and leaves every length alone, so the package still parses
    // and the digest is what gives the damage away.
    bytes[at + 10] = char(bytes[at + 10] ^ 1);
    ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    const ToolRun run = extract();
    EXPECT_EQ(run.status, 1);
    // The whole error text is compared, so the damaged file must be the sole problem reported.
    EXPECT_EQ(run.err, QStringLiteral("vex-pkg-tool: rootfs/opt/vex/plain.bin: MD5 mismatch: the content does not match "
                                      "its digest (not written)\n"));
    EXPECT_FALSE(QFileInfo::exists(out(QStringLiteral("rootfs/opt/vex/plain.bin"))));
    // The damage costs one file and not the run: another entry of the same directory is still
    // written.
    EXPECT_TRUE(QFileInfo::exists(out(QStringLiteral("rootfs/opt/vex/zlib.bin"))));
    // The pattern matches names that start with a dot and contain "vex-", which need the Hidden
    // filter to be listed at all.
    EXPECT_EQ(QDir(out(QStringLiteral("rootfs/opt/vex"))).entryList(QStringList{QStringLiteral(".*vex-*")}, QDir::Hidden | QDir::Files),
              QStringList()); // no temporary file left
}

} // namespace
