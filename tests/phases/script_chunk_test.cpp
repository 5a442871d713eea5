/*
 * Extracts scripts from packages built on the spot and compares the files on disk, the recorded
 * entries, the log lines and the sizes sent to the notifier. Tests add chunks to a PackageWriter,
 * open the result through openPackage and call extractScripts; opening moves the log mark, so the
 * expected lines start at the phase's title. The failure cases pin down how far a script gets
 * before it is refused: named in the log, written to disk or entered in the list. The byte-count
 * test works without Pkg and hands ScriptChunk an open file directly.
 */
#include "phase_fixture.h"

#include "package/composite_file.h"
#include "phases/script_chunk.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// The two contents differ in length, 19 and 17 bytes, so a list of reported sizes also shows the
// order of the scripts.
const QByteArray preScript("#!/bin/sh\necho pre\n");
const QByteArray conditionScript("#!/bin/sh\nexit 0\n");

class ScriptChunkTest : public PhaseTest
{
protected:
    void SetUp() override
    {
        // This override hides the base version, so the install state is reset only because it is
        // called here.
        PhaseTest::SetUp();
        scriptDir = sandbox.temp() + QStringLiteral("/script");
        QDir().mkpath(scriptDir);
    }

    // One ScriptChunk object collects the entries of every script chunk in the package, so three
    // chunks give an entryCount of 3. The cast relies on SCRIPT_CHUNK being registered with that
    // type, and pkg must have been opened first.
    ScriptChunk *scripts() const { return static_cast<ScriptChunk *>(pkg->existingChunk(SCRIPT_CHUNK)); }

    // Every file below the temporary root, relative to it.
    QStringList filesBelowTemp() const
    {
        QStringList files;
        // Hidden makes a dot file count as well. Directories are not listed, so an empty list
        // still allows for scriptDir itself and any folder a test creates in it.
        QDirIterator it(sandbox.temp(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(sandbox.temp()).relativeFilePath(it.next()));
        return files;
    }

    QString scriptDir;
};

TEST_F(ScriptChunkTest, ExtractsExecutableScriptsInStreamOrder)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), preScript));
    // A chunk of another type between the scripts must be passed over without a log line, a report
    // or an entry.
    writer.addChunk(FILE_CHUNK, QByteArray(5, 'x'));
    // The last argument is the condition index stored in the body. The scripts written without it
    // come back with -1, which marks an ordinary script.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("cond.sh"), conditionScript, 2));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("empty.sh"), QByteArray()));
    ASSERT_TRUE(openPackage(writer));

    ASSERT_TRUE(pkg->extractScripts(scriptDir));

    EXPECT_EQ(joined(newLogLines()), joined({"Extracting script's chunks...",
                                             "   extracting script pre.sh", "        extracted.",
                                             "   extracting script cond.sh", "        extracted.",
                                             "   extracting script empty.sh", "        extracted.",
                                             "   script chunks extracted.", "OK."}));
    // Three scripts are extracted but two sizes arrive: the empty script is logged and entered
    // like the others, yet sends no report.
    EXPECT_EQ(notifier.reports, (QList<qint64>{preScript.size(), conditionScript.size()}));

    ASSERT_NE(scripts(), nullptr);
    const QList<ScriptEntry> &entries = scripts()->scriptEntries();
    ASSERT_EQ(pkg->existingChunk(SCRIPT_CHUNK)->entryCount(), 3);
    const struct {
        const char *name;
        int condition;
        QByteArray content;
    } expected[] = {{"pre.sh", -1, preScript}, {"cond.sh", 2, conditionScript}, {"empty.sh", -1, {}}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        const QString path = scriptDir + QLatin1Char('/') + QLatin1String(expected[i].name);
        EXPECT_EQ(entries[i].path, path);
        EXPECT_EQ(entries[i].condition, expected[i].condition);
        EXPECT_EQ(entries[i].size, expected[i].content.size());
        EXPECT_EQ(Sandbox::readFile(path).toLatin1(), expected[i].content);
        struct stat info {};
        // A failed stat leaves the zeroed structure behind, so the test stops here rather than
        // judge a mode that was never read.
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        // The mask drops the file type bits. What remains is read, write and execute for the owner
        // and read for everybody else.
        EXPECT_EQ(info.st_mode & 0777, 0744u);
    }
}

TEST_F(ScriptChunkTest, DigestMismatchStopsThePhaseAndKeepsEarlierScripts)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), preScript));
    // The body is put together by hand so that its digest belongs to other bytes than its content.
    // The fields follow in stream order: digest, 16-bit condition, NUL-terminated name, content.
    writer.addChunk(SCRIPT_CHUNK, BodyBuilder()
                                      .digest(PackageWriter::md5("something else"))
                                      .i16(-1)
                                      .cstring(QStringLiteral("bad.sh"))
                                      .bytes(preScript));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), preScript));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->extractScripts(scriptDir));

    EXPECT_EQ(joined(newLogLines()), joined({"Extracting script's chunks...",
                                             "   extracting script pre.sh", "        extracted.",
                                             "   extracting script bad.sh",
                                             "   error occurred verifying script integrity.", "FAILED."}));
    // An entry is added only once the digest matches, so pre.sh is the single one. The content of
    // bad.sh is written before the check and stays on disk, which means a file in the directory is
    // no proof of a usable script; hasScript goes by the entries.
    EXPECT_EQ(scripts()->entryCount(), 1);
    EXPECT_TRUE(QFileInfo::exists(scriptDir + QStringLiteral("/bad.sh")));
    EXPECT_FALSE(QFileInfo::exists(scriptDir + QStringLiteral("/post.sh")));
    EXPECT_FALSE(pkg->hasScript(QStringLiteral("bad.sh")));
}

TEST_F(ScriptChunkTest, FailedChmodLogsItsStandardError)
{
    sandbox.addStandIn(QStringLiteral("chmod"), QStringLiteral("#!/bin/sh\necho \"chmod: refused\" >&2\nexit 1\n"));
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), preScript));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->extractScripts(scriptDir));

    // Each line of the error stream is indented by 16 spaces. The newline after "refused" starts
    // one more, empty line, which appears as the indent alone.
    EXPECT_EQ(joined(newLogLines()), joined({"Extracting script's chunks...", "   extracting script pre.sh",
                                             "   error occurred changing script permissions.",
                                             "            process stderr:", "                chmod: refused",
                                             "                ", "FAILED."}));
    EXPECT_EQ(scripts()->entryCount(), 0);
}

class InvalidScriptName : public ScriptChunkTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(InvalidScriptName, FailsWithoutWritingAnything)
{
    const QString name = QString::fromLatin1(GetParam());
    // With this folder in place, "sub/inner.sh" could be written if the name were accepted, so its
    // failure comes from the name and not from a missing directory.
    QDir().mkpath(scriptDir + QStringLiteral("/sub"));
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(name, preScript));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->extractScripts(scriptDir));

    EXPECT_EQ(joined(newLogLines()),
              joined({"Extracting script's chunks...", QStringLiteral("   extracting script ") + name,
                      "   error occurred extracting script.", "FAILED."}));
    // The listing starts at the parent of scriptDir, so a file that "../escaped.sh" had placed one
    // level up would show here.
    EXPECT_EQ(filesBelowTemp(), QStringList());
    EXPECT_EQ(scripts()->entryCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, InvalidScriptName,
                         ::testing::Values("", ".", "..", "../escaped.sh", "sub/inner.sh", "/rooted.sh"));

struct ShortBody {
    const char *what;
    QByteArray body;
    QStringList lines; // between the phase's title and "FAILED."
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// otherwise it would dump the bytes of the structure.
void PrintTo(const ShortBody &c, std::ostream *os) { *os << c.what; }

class ScriptBodyTooShort : public ScriptChunkTest, public ::testing::WithParamInterface<ShortBody>
{
};

// The walk's next bytes (fill, the following chunk) must never complete a field. Once the
// digest is read, a body too short for its other fields is a script that cannot be extracted.
TEST_P(ScriptBodyTooShort, FailsWithoutReadingPastTheBody)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, GetParam().body);
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("next.sh"), preScript));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->extractScripts(scriptDir));

    EXPECT_EQ(joined(newLogLines()),
              joined(QStringList{"Extracting script's chunks..."} + GetParam().lines + QStringList{"FAILED."}));
    // The intact next.sh is missing too, because the walk ends at the first script that fails.
    EXPECT_EQ(filesBelowTemp(), QStringList());
}

// The log shows how far reading got. Ten bytes do not fill the digest, so no script line appears.
// With the digest alone the script line is written with an empty name. Without a NUL the name runs
// to the end of the body and is logged as "abc".
INSTANTIATE_TEST_SUITE_P(
    Bodies, ScriptBodyTooShort,
    ::testing::Values(ShortBody{"digest cut short", QByteArray(10, 'd'), {}},
                      ShortBody{"no condition", BodyBuilder().digest(PackageWriter::md5(preScript)).data(),
                                {"   extracting script ", "   error occurred extracting script."}},
                      ShortBody{"name without its NUL",
                                BodyBuilder().digest(PackageWriter::md5(preScript)).i16(-1).bytes("abc").data(),
                                {"   extracting script abc", "   error occurred extracting script."}}));

TEST_F(ScriptChunkTest, CountsTwiceTheContentAndLeavesThePackageWhereItWas)
{
    const struct {
        const char *what;
        QByteArray body;
        qint64 added;
    } cases[] = {
        {"script", scriptBody(QStringLiteral("pre.sh"), preScript), 2 * preScript.size()},
        {"empty script", scriptBody(QStringLiteral("empty.sh"), QByteArray()), 0},
        {"name without its NUL", BodyBuilder().digest(QByteArray()).i16(0).bytes("abc").data(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The total is global and grows with each count, so without the reset a case would include
        // the bytes of the ones before it.
        resetBytesToProcess();
        PackageWriter writer;
        writer.addChunk(SCRIPT_CHUNK, c.body);
        const QString path = sandbox.path(QStringLiteral("count.pkg"));
        ASSERT_TRUE(writer.writeTo(path));
        CompositeFile package;
        package.setFileName(path);
        ASSERT_TRUE(package.open(QIODevice::ReadOnly));
        // No header chunk is written here, so the script chunk comes straight after the lead-in
        // and its body starts one chunk header later.
        const qint64 bodyStart = PackageLeadInSize + ChunkHeaderSize;
        ASSERT_TRUE(package.seek(bodyStart));

        ScriptChunk chunk(nullptr);
        ExtractionContext context;
        // This size covers the digest, condition and name as well as the content. For pre.sh only
        // the 19 content bytes count, doubled to 38; a name that never ends leaves no content,
        // adds 0 and is still no error.
        context.chunkSize = c.body.size();
        EXPECT_TRUE(chunk.countBytesToProcess(package, context));

        EXPECT_EQ(bytesToProcessTotal(), c.added);
        // Counting has to read the name to find where the content begins, so the position must be
        // put back before it returns.
        EXPECT_EQ(package.pos(), bodyStart);
        EXPECT_EQ(chunk.entryCount(), 0);
    }
}

} // namespace
