/*
 * Checks InProcessCommands, which imitates external programs without starting them. A script's
 * exit code is derived from its text, and md5sum -c is worked out against real files in a
 * temporary directory. Programs that could not be started give -1, which callers can tell from a
 * program's own exit code.
 */
#include "fuzz/in_process_commands.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(InProcessCommandsTest, ScriptExitCodeComesFromItsText)
{
    // The first "exit" standing as a word of its own with a number decides, and conditions are not
    // evaluated: "|| exit 1" wins over the later "exit 0". "no_exit 4" and "sexit 5" don't count.
    // Codes keep their low 8 bits, so 300 becomes 44.
    const std::pair<const char *, int> cases[] = {
        {"", 0},
        {"#!/bin/sh\necho hello\n", 0},
        {"#!/bin/sh\nexit 3\n", 3},
        {"[ -d /emmc/tarn_usr ] || exit 1\nexit 0\n", 1},
        {"echo exit; true&&exit 300", 300 & 0xFF},
        {"# no_exit 4 here\nsexit 5\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(InProcessCommands::scriptExitCode(c.first), c.second) << c.first;
}

TEST(InProcessCommandsTest, ProgramsThatWouldNotStartReportMinusOne)
{
    QString out;
    QString err;
    EXPECT_EQ(InProcessCommands::run(QStringLiteral("mount"), {}, QString(), out, err), -1);
    EXPECT_EQ(InProcessCommands::run(QStringLiteral("/nonexistent/pre.sh"), {}, QString(), out, err), -1);
}

TEST(InProcessCommandsTest, Md5sumChecksEachListedFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&dir](const char *file, const QByteArray &data) {
        QFile f(dir.filePath(QLatin1String(file)));
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    const QByteArray good = QCryptographicHash::hash("abc", QCryptographicHash::Md5).toHex();
    ASSERT_TRUE(write("a", "abc") && write("b", "abd"));
    // The good sum is that of "abc", so file b, holding "abd", fails against it. Text and binary
    // markers are both accepted, and a list without a valid line fails with no output.
    const struct {
        QByteArray list;
        int code;
        const char *output;
    } cases[] = {
        {good + "  a\n" + good + " *a\n", 0, "a: OK\na: OK\n"},
        {good + "  a\n" + good + "  b\n", 1, "a: OK\nb: FAILED\n"},
        {good + "  missing\n", 1, "missing: FAILED open or read\n"},
        {"not a checksum line\n", 1, ""},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(write("list_md5", c.list));
        QString out;
        QString err;
        // The list and the names in it are relative, so they are found through the directory
        // passed here.
        EXPECT_EQ(InProcessCommands::run(QStringLiteral("md5sum"), {QStringLiteral("-c"), QStringLiteral("list_md5")},
                                         dir.path(), out, err),
                  c.code)
            << c.list.constData();
        EXPECT_EQ(out.toStdString(), c.output);
    }
}

} // namespace
