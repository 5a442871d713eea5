/*
 * Runs scripts that have been extracted and checks their results, log lines, reported sizes and
 * effect on the condition table. Most tests go through extract(), which opens the package, fills
 * the script directory and then drops the log lines and reports of those steps. The run methods
 * look scripts up in the entries left by extraction, so extraction has to come first. Condition
 * results go to a table outside Pkg, which isConditionSatisfied reads by index.
 */
#include "phase_fixture.h"

#include "phases/script_chunk.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Prints its argument count and arguments, exits with the code given.
QByteArray argumentsScript(int exitCode = 0)
{
    // The count tells no argument from an empty one: a single empty argument would print "args:1:"
    // where none prints "args:0:".
    return QByteArrayLiteral("#!/bin/sh\necho \"args:$#:$*\"\nexit ") + QByteArray::number(exitCode) + '\n';
}

// Leaves a file named after itself beside it, so a test can tell that it ran.
const QByteArray markerScript("#!/bin/sh\ntouch \"$0.ran\"\n");

class ScriptPhasesTest : public PhaseTest
{
protected:
    void SetUp() override
    {
        PhaseTest::SetUp();
        scriptDir = sandbox.temp() + QStringLiteral("/script");
        QDir().mkpath(scriptDir);
    }

    // Opens the package and extracts its scripts; the checks then see only what follows.
    bool extract(PackageWriter writer)
    {
        // Extraction is tried only after a successful open, because pkg may be unset or unverified
        // otherwise.
        if (!openPackage(writer) || !pkg->extractScripts(scriptDir))
            return false;
        // Extraction logs its own lines and reports the sizes of the scripts it writes, so both
        // records are cleared after it and not before.
        markLog();
        notifier.reports.clear();
        return true;
    }

    QString scriptPath(const QString &name) const { return scriptDir + QLatin1Char('/') + name; }

    QString scriptDir;
};

// The name starts with a slash because it is appended to the script directory as it stands. The
// tail is what the log puts between the quotes: the name, a space and the arguments joined by
// spaces.
struct RunCase {
    const char *name;
    QStringList arguments;
    const char *tail;
    const char *output;
    bool result;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class RunScript : public ScriptPhasesTest, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(RunScript, LogsTheRunAndReportsTheScriptSize)
{
    const RunCase &c = GetParam();
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), argumentsScript()));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("format.sh"), argumentsScript()));
    // One digit is all that differs from the other two scripts, so the three have the same size
    // and a single expected report fits every case.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("fail.sh"), argumentsScript(3)));
    ASSERT_TRUE(extract(writer));

    EXPECT_EQ(pkg->runScript(scriptDir, QString::fromLatin1(c.name), c.arguments), c.result);

    // The title shows the name without its directory. The newline that ends the script's output
    // becomes a last line holding just the indent.
    EXPECT_EQ(joined(newLogLines()),
              joined({QStringLiteral("Executing script '%1'...").arg(QLatin1String(c.tail)),
                      "            process output:", QStringLiteral("                ") + QLatin1String(c.output),
                      "                ", c.result ? "OK." : "FAILED."}));
    // The size is reported for fail.sh too, so progress does not depend on the exit code.
    EXPECT_EQ(notifier.reports, QList<qint64>{argumentsScript().size()});
}

// A lone null string reaches the script as no argument at all, hence "args:0:", but the log still
// has the space that precedes the arguments: "/pre.sh ". In the second case six arguments arrive
// separately and in order.
INSTANTIATE_TEST_SUITE_P(
    Scripts, RunScript,
    ::testing::Values(RunCase{"/pre.sh", {QString()}, "/pre.sh ", "args:0:", true},
                      RunCase{"/format.sh",
                              {"1", "0", "1", "1", "0", "0"},
                              "/format.sh 1 0 1 1 0 0",
                              "args:6:1 0 1 1 0 0",
                              true},
                      RunCase{"/fail.sh", {QString()}, "/fail.sh ", "args:0:", false}));

TEST_F(ScriptPhasesTest, ScriptOutsideTheEntriesRunsButFails)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), argumentsScript()));
    ASSERT_TRUE(extract(writer));
    const QString stray = scriptPath(QStringLiteral("stray.sh"));
    ASSERT_TRUE(Sandbox::writeFile(stray, markerScript));
    // Extraction makes its scripts executable; this file was written by the test and has to be
    // given the permission by hand, or it could not start.
    ASSERT_TRUE(QFile::setPermissions(stray, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    EXPECT_FALSE(pkg->runScript(scriptDir, QStringLiteral("/stray.sh"), {QString()}));

    // The marker proves that the script did run. The result is false because no entry matches it,
    // and without an entry there is no size to report.
    EXPECT_TRUE(QFileInfo::exists(stray + QStringLiteral(".ran")));
    EXPECT_EQ(newLogLines().last(), QStringLiteral("FAILED."));
    EXPECT_TRUE(notifier.reports.isEmpty());
}

TEST_F(ScriptPhasesTest, RunScriptWithOutputHandsBackBothStreamsWithoutLogging)
{
    PackageWriter writer = packageWithHeader();
    const QByteArray post("#!/bin/sh\necho to-out\necho to-err >&2\nexit 0\n");
    const QByteArray failing("#!/bin/sh\necho broken >&2\nexit 1\n");
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), post));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("failing.sh"), failing));
    ASSERT_TRUE(extract(writer));

    QString output;
    QString errors;
    EXPECT_TRUE(pkg->runScriptWithOutput(scriptDir, QStringLiteral("/post.sh"), {QString()}, output, errors));
    EXPECT_EQ(output, QStringLiteral("to-out\n"));
    EXPECT_EQ(errors, QStringLiteral("to-err\n"));

    // The same two strings are passed again. Finding just "broken\n" afterwards shows that the
    // earlier "to-err\n" was replaced and not added to.
    EXPECT_FALSE(pkg->runScriptWithOutput(scriptDir, QStringLiteral("/failing.sh"), {QString()}, output, errors));
    EXPECT_EQ(errors, QStringLiteral("broken\n"));

    EXPECT_EQ(joined(newLogLines()), joined({}));
    // Both runs report their size, the failing one included, although neither writes to the log.
    EXPECT_EQ(notifier.reports, (QList<qint64>{post.size(), failing.size()}));
}

TEST_F(ScriptPhasesTest, HasScriptMatchesTheWholeLastComponent)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), argumentsScript()));
    ASSERT_TRUE(extract(writer));

    // The comparison is exact and case-sensitive, and a mere ending such as "e.sh" does not match.
    // The slash that runScript needs in front of a name makes hasScript fail.
    const struct {
        const char *name;
        bool found;
    } cases[] = {{"pre.sh", true}, {"PRE.SH", false}, {"e.sh", false}, {"/pre.sh", false}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(pkg->hasScript(QString::fromLatin1(c.name)), c.found) << c.name;
}

TEST_F(ScriptPhasesTest, PackageWithoutScriptChunks)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));

    // Having nothing to extract counts as success, whereas each of the three ways to run a script
    // fails when the package has no script chunk.
    EXPECT_TRUE(pkg->extractScripts(scriptDir));
    EXPECT_FALSE(pkg->hasScript(QStringLiteral("pre.sh")));
    EXPECT_FALSE(pkg->runScript(scriptDir, QStringLiteral("/pre.sh"), {QString()}));
    QString output;
    QString errors;
    EXPECT_FALSE(pkg->runScriptWithOutput(scriptDir, QStringLiteral("/post.sh"), {QString()}, output, errors));
    EXPECT_FALSE(pkg->runConditionScripts());

    EXPECT_EQ(joined(newLogLines()),
              joined({"Extracting script's chunks...", "   script chunks extracted.", "OK.",
                      "   no chunk scripts found.", "Executing condition scripts...", "   no chunk scripts found."}));
}

TEST_F(ScriptPhasesTest, ExtractionRefusesAMissingDirectoryOrAnUnverifiedPackage)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), argumentsScript()));
    ASSERT_TRUE(openPackage(writer));

    // The directory is not created on demand. The title is logged before the check, so even a
    // refused extraction leaves a title and a result in the log.
    EXPECT_FALSE(pkg->extractScripts(sandbox.path(QStringLiteral("missing"))));
    EXPECT_EQ(joined(newLogLines()), joined({"Extracting script's chunks...", "FAILED."}));

    // This second Pkg is never opened. Its refusal must not create a script chunk either, so
    // existingChunk still gives null afterwards.
    Pkg unopened(true, &notifier);
    markLog();
    EXPECT_FALSE(unopened.extractScripts(scriptDir));
    EXPECT_EQ(joined(newLogLines()), joined({"Extracting script's chunks...", "FAILED."}));
    EXPECT_EQ(unopened.existingChunk(SCRIPT_CHUNK), nullptr);
}

TEST_F(ScriptPhasesTest, ConditionScriptsFillTheTable)
{
    // The name would split into a program and arguments on a command line.
    const QString quotedName = QStringLiteral("with space 'and\" quotes.sh");
    // The exit status of the test command becomes that of the script, so it succeeds only when
    // started without arguments. Had its odd name been split at the spaces, it would not have run
    // like this.
    const QByteArray noArguments("#!/bin/sh\n[ \"$#\" -eq 0 ]\n");
    const QByteArray succeeds("#!/bin/sh\nexit 0\n");
    const QByteArray exitsTwo("#!/bin/sh\nexit 2\n");
    const QByteArray exitsOne("#!/bin/sh\nexit 1\n");
    PackageWriter writer = packageWithHeader();
    // With no condition given this is an ordinary script, which the condition phase has to leave
    // alone.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), markerScript));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("zero.sh"), succeeds, 0));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(quotedName, noArguments, 1));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("two.sh"), exitsTwo, 2));
    // As a signed 16-bit value 0x8000 is -32768. Any script that ran would leave a marker file,
    // and its absence below shows that this negative index is skipped as well.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("high.sh"), markerScript, qint16(0x8000)));
    // Two scripts share index 4 and both run, in package order. The first succeeds and the second
    // fails, and the index ends up unsatisfied, so an early success does not settle it.
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("first4.sh"), succeeds, 4));
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("second4.sh"), exitsOne, 4));
    ASSERT_TRUE(extract(writer));

    // The phase succeeds although two.sh and second4.sh exit with an error: a failing script is an
    // answer for the table and not a failure of the phase.
    EXPECT_TRUE(pkg->runConditionScripts());

    QStringList expected{QStringLiteral("Executing condition scripts...")};
    const struct {
        QString name;
        bool result;
    } runs[] = {{QStringLiteral("zero.sh"), true},
                {quotedName, true},
                {QStringLiteral("two.sh"), false},
                {QStringLiteral("first4.sh"), true},
                {QStringLiteral("second4.sh"), false}};
    for (const auto &run : runs) {
        // Condition scripts are logged with their full path, and each ends in an exit line in
        // place of "OK." or "FAILED.". The space before the closing quote is there although no
        // arguments are passed.
        expected << QStringLiteral("Executing script '") + scriptPath(run.name) + QStringLiteral(" '...")
                 << QStringLiteral("            process output:") << QStringLiteral("                ")
                 << (run.result ? QStringLiteral("    exit: true.") : QStringLiteral("    exit: false."));
    }
    EXPECT_EQ(joined(newLogLines()), joined(expected));
    EXPECT_EQ(notifier.reports,
              (QList<qint64>{succeeds.size(), noArguments.size(), exitsTwo.size(), succeeds.size(), exitsOne.size()}));

    // Index 3 lies between used ones but has no script, so it counts as unsatisfied. Index -1
    // stands for no condition and is satisfied.
    const struct {
        int index;
        bool satisfied;
    } table[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}, {-1, true}};
    for (const auto &entry : table)
        EXPECT_EQ(isConditionSatisfied(entry.index), entry.satisfied) << entry.index;
    EXPECT_FALSE(QFileInfo::exists(scriptPath(QStringLiteral("post.sh.ran"))));
    EXPECT_FALSE(QFileInfo::exists(scriptPath(QStringLiteral("high.sh.ran"))));
}

TEST_F(ScriptPhasesTest, OrdinaryScriptsAloneLeaveTheTableEmpty)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), markerScript));
    ASSERT_TRUE(extract(writer));

    // Unlike a package without script chunks, this one has entries, so finding no condition among
    // them is a success and logs nothing beyond the title.
    EXPECT_TRUE(pkg->runConditionScripts());

    EXPECT_EQ(joined(newLogLines()), joined({"Executing condition scripts..."}));
    EXPECT_FALSE(isConditionSatisfied(0));
    EXPECT_TRUE(notifier.reports.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(scriptPath(QStringLiteral("post.sh.ran"))));
}

} // namespace
