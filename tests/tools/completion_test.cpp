// The bash completion offers what the tool's --help describes.
#include "tool_fixture.h"

#include <QProcess>
#include <QRegularExpression>

namespace {

// The path is joined at compile time from adjacent literals, so VEX_SOURCE_DIR has to be defined
// as a string literal.
const char Script[] = VEX_SOURCE_DIR "/tools/completion/vex-pkg-tool";

// What the completion offers for the words, the last one being completed.
QStringList complete(const QStringList &words, const QString &dir = QString())
{
    // Plays the part of bash's completion: it loads the script, fills COMP_WORDS and COMP_CWORD,
    // calls the completion function and prints COMPREPLY one entry to a line. For the words
    // "vex-pkg-tool" and "ve", COMP_CWORD is 1, the index of the last word.
    QProcess bash;
    if (!dir.isEmpty())
        bash.setWorkingDirectory(dir);
    // Words and path are put in single quotes, so none of them may contain a single quote.
    QString line = QStringLiteral(". '%1' && COMP_WORDS=(").arg(QLatin1String(Script));
    for (const QString &w : words)
        line += QLatin1Char('\'') + w + QStringLiteral("' ");
    line += QStringLiteral(") && COMP_CWORD=%1 && _vex_pkg_tool && printf '%s\\n' \"${COMPREPLY[@]}\"").arg(words.size() - 1);
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
    // The result is not checked; a bash that fails gives an empty list, which the callers'
    // expectations then reject.
    bash.waitForFinished();
    return QString::fromLocal8Bit(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Returns what the first group of the pattern captured, in order of appearance and without
// repeats.
QStringList matches(const QString &text, const QString &pattern)
{
    QStringList found;
    auto it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    found.removeDuplicates();
    return found;
}

TEST(CompletionTest, ScriptParses)
{
    // With -n bash reads the script for syntax errors without running it.
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-n"), QLatin1String(Script)});
    ASSERT_TRUE(bash.waitForFinished());
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
}

TEST(CompletionTest, OffersEveryCommandAndEveryOptionOfItsHelp)
{
    const ToolRun main = runTool({QStringLiteral("--help")});
    const QStringList commands = matches(main.out, QStringLiteral("(?m)^  ([a-z]+) "));
    // A lower bound keeps the loop below from passing on an empty list if the help layout stops
    // matching the pattern.
    ASSERT_GE(commands.size(), 8) << str(main.out);
    const QStringList offered = complete({QStringLiteral("vex-pkg-tool"), QString()});
    for (const QString &command : commands) {
        EXPECT_TRUE(offered.contains(command)) << str(command);
        const ToolRun help = runTool({command, QStringLiteral("--help")});
        const QString options = help.out.mid(help.out.indexOf(QStringLiteral("\nOptions:")));
        // Of a line such as "  -o, --output" only the long form is captured, so short options are
        // not demanded from the completion.
        const QStringList wanted = matches(options, QStringLiteral("(?m)^  (?:-[a-zA-Z], )?(--[a-z][a-z-]*)"));
        EXPECT_FALSE(wanted.isEmpty()) << str(command);
        const QStringList given = complete({QStringLiteral("vex-pkg-tool"), command, QStringLiteral("--")});
        for (const QString &option : wanted)
            EXPECT_TRUE(given.contains(option)) << str(command) << " " << str(option);
    }
    EXPECT_EQ(complete({QStringLiteral("vex-pkg-tool"), QStringLiteral("ve")}), QStringList{QStringLiteral("verify")});
}

TEST(CompletionTest, OffersFilesForPackagesAndOptionValues)
{
    // The files exist only in the sandbox, so complete() must run bash there for "up" and "d" to
    // match them.
    Sandbox sandbox;
    Sandbox::writeFile(sandbox.path(QStringLiteral("update.pkg")), "");
    QDir().mkpath(sandbox.path(QStringLiteral("device")));
    EXPECT_TRUE(complete({QStringLiteral("vex-pkg-tool"), QStringLiteral("verify"), QStringLiteral("up")}, sandbox.root())
                    .contains(QStringLiteral("update.pkg")));
    EXPECT_EQ(complete({QStringLiteral("vex-pkg-tool"), QStringLiteral("plan"), QStringLiteral("update.pkg"),
                        QStringLiteral("--device"), QStringLiteral("d")},
                       sandbox.root()),
              QStringList{QStringLiteral("device")});
}

} // namespace
