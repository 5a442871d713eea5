/*
 * Compares the manual pages' source text with what they document: the tool's own --help output for
 * one page, the README's table of settings for the other. Names are pulled out by regular
 * expression and then looked up in the page in the bold form *name*.
 */
#include "tool_fixture.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Returns the first capture group of every match, in text order and with duplicates, so the
// pattern needs one pair of brackets.
QStringList matches(const QString &text, const QString &pattern)
{
    QStringList found;
    QRegularExpressionMatchIterator it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

} // namespace

// vex-pkg-tool(1) lists every command and every option the tool's --help
// texts show, so neither can change without the other.
TEST(ManualPage, NamesEveryCommandAndOptionOfTheHelp)
{
    const QString page = Sandbox::readFile(QStringLiteral(VEX_SOURCE_DIR "/docs/man/vex-pkg-tool.1.scd"));
    ASSERT_FALSE(page.isEmpty());
    const ToolRun main = runTool({QStringLiteral("--help")});
    ASSERT_EQ(main.status, 0);
    const QStringList commands = matches(main.out, QStringLiteral("(?m)^  ([a-z]+) "));
    // Guards the loop below: if the layout of the help changed and nothing matched, the test would
    // pass without checking anything.
    ASSERT_GE(commands.size(), 5) << str(main.out);

    // A set, because several commands share options.
    QSet<QString> options;
    for (const QString &command : commands) {
        EXPECT_TRUE(page.contains(QRegularExpression(QStringLiteral("(?m)^\\*") + command + QStringLiteral("\\*"))))
            << "command " << str(command) << " has no entry";
        const ToolRun help = runTool({command, QStringLiteral("--help")});
        EXPECT_EQ(help.status, 0) << str(command);
        for (const QString &option : matches(help.out, QStringLiteral("(--[a-z][a-z-]*)")))
            options.insert(option);
    }
    for (const QString &option : matches(main.out, QStringLiteral("(--[a-z][a-z-]*)")))
        options.insert(option);
    for (const QString &option : options)
        EXPECT_TRUE(page.contains(QLatin1Char('*') + option + QLatin1Char('*'))) << "option " << str(option);
}

// vex-pkg-install(8) describes every sandbox setting of the README's table.
TEST(ManualPage, InstallerPageNamesEverySandboxSetting)
{
    const QString page = Sandbox::readFile(QStringLiteral(VEX_SOURCE_DIR "/docs/man/vex-pkg-install.8.scd"));
    const QString readme = Sandbox::readFile(QStringLiteral(VEX_SOURCE_DIR "/README.md"));
    // Matches table rows that begin with a setting's name in backquotes and captures the name
    // alone.
    const QStringList settings = matches(readme, QStringLiteral("(?m)^\\| `(VEX_[A-Z_]+)` \\|"));
    ASSERT_GE(settings.size(), 9) << "the README's table of settings moved";
    for (const QString &setting : settings)
        EXPECT_TRUE(page.contains(QRegularExpression(QStringLiteral("(?m)^\\*") + setting + QStringLiteral("\\*$"))))
            << str(setting) << " has no entry";
}
