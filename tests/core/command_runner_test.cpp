#include "core/command_runner.h"

#include "core/install_log.h"
#include "core/paths.h"
#include "support/log_lines.h"
#include "support/qt_print.h"
#include "support/sandbox.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

const QString Indent(16, QLatin1Char(' '));

TEST(CommandRunnerTest, EmptyWorkingDirectoryInheritsTheInstallers)
{
    Sandbox sandbox;
    QString out, err;
    EXPECT_EQ(CommandRunner::run(QStringLiteral("pwd"), QString(""), out, err), 0);
    EXPECT_EQ(out, QDir::currentPath() + QLatin1Char('\n'));
    EXPECT_EQ(CommandRunner::run(QStringLiteral("pwd"), sandbox.temp(), out, err), 0);
    // Compared in canonical form, since pwd may print a path with its symbolic links resolved.
    EXPECT_EQ(QDir(out.trimmed()).canonicalPath(), QDir(sandbox.temp()).canonicalPath());
}

TEST(CommandRunnerTest, CollectsOutputErrorsAndExitCode)
{
    Sandbox sandbox;
    // The script writes a zero byte after "out"; the collected text ends there, so "hidden" must
    // not appear.
    sandbox.addStandIn(QStringLiteral("speak"), QStringLiteral("#!/bin/sh\nprintf 'out\\000hidden'\necho err >&2\nexit 3\n"));
    QString out, err;
    EXPECT_EQ(CommandRunner::run(QStringLiteral("speak"), QString(), out, err), 3);
    EXPECT_EQ(out, QStringLiteral("out"));
    EXPECT_EQ(err, QStringLiteral("err\n"));
}

TEST(CommandRunnerTest, AMissingProgramIsNotExitCodeZero)
{
    Sandbox sandbox;
    QString out = QStringLiteral("untouched"), err;
    EXPECT_EQ(CommandRunner::run(QStringLiteral("no-such-program-here"), QString(), out, err), -1);
    EXPECT_EQ(out, QStringLiteral("untouched"));
    EXPECT_EQ(CommandRunner::run(QStringLiteral("no-such-program-here"), QStringList(), QString(), out, err), -1);
    EXPECT_EQ(CommandRunner::run(QString(), QString(), out, err), -1);
}

TEST(CommandRunnerTest, ArgumentsSplitLikeQtAndStayWholeInTheListForm)
{
    Sandbox sandbox;
    QString out, err;
    ASSERT_EQ(CommandRunner::run(QStringLiteral("printf \"[%s]\" \"a b\" c"), QString(), out, err), 0);
    EXPECT_EQ(out, QStringLiteral("[a b][c]"));
    // Nothing is split or unquoted here: the inner quotes arrive as they are, and the empty last
    // argument still prints as "[]".
    ASSERT_EQ(CommandRunner::run(QStringLiteral("printf"),
                                 {QStringLiteral("[%s]"), QStringLiteral("x \"y\" z"), QString()}, QString(), out,
                                 err),
              0);
    EXPECT_EQ(out, QStringLiteral("[x \"y\" z][]"));
}

TEST(CommandRunnerTest, LogOutputIndentsEveryPart)
{
    Sandbox sandbox;
    ASSERT_TRUE(InstallLog::open(QString()));
    CommandRunner::logOutput(QStringLiteral("a\nb\n"), false);
    CommandRunner::logOutput(QString(), true);
    InstallLog::close(InstallLog::Failed);
    // "a\nb\n" splits into three parts, the last one empty, and each becomes a line. Empty stderr
    // likewise leaves one line of bare indentation.
    EXPECT_EQ(logTexts(LogDir() + QStringLiteral("/001_error.log")),
              (QStringList{QStringLiteral("            process output:"), Indent + QLatin1Char('a'),
                           Indent + QLatin1Char('b'), Indent, QStringLiteral("            process stderr:"), Indent}));
}

TEST(CommandRunnerTest, ACommandPastItsTimeLimitIsKilled)
{
    Sandbox sandbox;
    // exec turns the shell into the sleep itself, so killing the process leaves no child behind.
    sandbox.addStandIn(QStringLiteral("stuck"), QStringLiteral("#!/bin/sh\necho started >&2\nexec sleep 600\n"));
    QString out, err;
    EXPECT_EQ(CommandRunner::run(QStringLiteral("stuck"), QStringList(), QString(), out, err, 300), -1);
    // The note is added to the stderr collected so far; 300 ms is 0 in whole seconds.
    EXPECT_EQ(err, QStringLiteral("started\nstuck killed: still running after 0 s"));
    EXPECT_EQ(CommandRunner::run(QStringLiteral("true"), QStringList(), QString(), out, err, 60000), 0);
}

} // namespace
