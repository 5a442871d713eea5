/*
 * Runs OptionParser over a table of command lines and compares the result, the status and both
 * output streams. Each row gets a new parser that knows one option with a value, --output or -o,
 * and one flag, --json or -j.
 */
#include "tools/option_parser.h"

#include <gtest/gtest.h>

#include <QTextStream>

namespace {

const char Help[] = "Usage: vex-pkg-tool demo PKG [-o FILE] [--json]\n";

// The fields output, json and operands are checked only in rows where parsed is true.
struct ParserCase {
    QStringList args;
    bool parsed;
    int status;
    QString output;   // the value of --output
    bool json;
    QStringList operands;
    QString err;      // the first line of a usage error
};

TEST(OptionParser, Forms)
{
    const QString none;
    // An option with a value takes the next word whatever it looks like, so "--output --json" sets
    // the value "--json". The last of two values wins, and after "--" every word is an operand.
    // Help is honoured even behind an unknown option: "--bogus -h" ends with status 0, "--bogus"
    // alone with 2.
    const ParserCase cases[] = {
        {{"a.pkg", "--output", "f"}, true, 0, "f", false, {"a.pkg"}, none},
        {{"--output=f", "a.pkg"}, true, 0, "f", false, {"a.pkg"}, none},
        {{"--output=", "a.pkg"}, true, 0, "", false, {"a.pkg"}, none},
        {{"-o", "f", "a.pkg"}, true, 0, "f", false, {"a.pkg"}, none},
        {{"-of", "a.pkg"}, true, 0, "f", false, {"a.pkg"}, none},
        {{"-o", "one", "-o", "two"}, true, 0, "two", false, {}, none},
        {{"--json", "--", "--json", "-o", "-"}, true, 0, "", true, {"--json", "-o", "-"}, none},
        {{"-", "--output", "--json"}, true, 0, "--json", false, {"-"}, none},
        {{"a.pkg", "--help"}, false, 0, none, false, {}, none},
        {{"--bogus", "-h"}, false, 0, none, false, {}, none},
        {{"--bogus"}, false, 2, none, false, {}, "vex-pkg-tool: unknown option '--bogus'"},
        {{"--bogus=1"}, false, 2, none, false, {}, "vex-pkg-tool: unknown option '--bogus'"},
        {{"-z"}, false, 2, none, false, {}, "vex-pkg-tool: unknown option '-z'"},
        {{"--output"}, false, 2, none, false, {}, "vex-pkg-tool: option '--output' needs a value"},
        {{"--json=yes"}, false, 2, none, false, {}, "vex-pkg-tool: option '--json' takes no value"},
        {{"-jx"}, false, 2, none, false, {}, "vex-pkg-tool: unknown option '-jx'"},
    };
    for (const ParserCase &c : cases) {
        OptionParser options(QStringLiteral("demo"), Help);
        options.option("output", true, 'o').option("json", false, 'j');
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const bool parsed = options.parse(c.args, outStream, errStream);
        outStream.flush();
        errStream.flush();
        const std::string where = c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(parsed, c.parsed) << where;
        EXPECT_EQ(options.status(), c.status) << where;
        if (parsed) {
            EXPECT_EQ(options.value("output"), c.output) << where;
            EXPECT_EQ(options.isSet("json"), c.json) << where;
            EXPECT_EQ(options.operands(), c.operands) << where;
        }
        // A false result has two meanings, told apart by the status: 0 after printing the help, 2
        // for a usage error.
        const bool helped = !parsed && c.status == 0;
        EXPECT_EQ(out, helped ? QLatin1String(Help) : QString()) << where;
        // A usage error is two lines, the reason from the table and a fixed hint; otherwise
        // nothing may be written here.
        EXPECT_EQ(err, c.err.isEmpty() ? QString() : c.err + QStringLiteral("\nTry 'vex-pkg-tool demo --help'\n")) << where;
    }
}

} // namespace
