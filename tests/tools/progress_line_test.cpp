/*
 * Checks the progress line of build and verify at three levels: the text made from plain numbers,
 * the bytes drawn to a file, and the real program run as a child process. The first two need no
 * package and call the class directly. The child runs write stderr once to a pipe and once to a
 * terminal made by script(1), because the line may appear only on a terminal and not with the
 * quiet option.
 */
#include "support/project_program.h"
#include "tools/progress_line.h"
#include "tools/tool_fixture.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace {

TEST(ProgressLineText, SaysBytesPercentAndRate)
{
    // Seconds are passed in and not measured, which makes the rate exact: 3 MiB in 2 seconds is
    // 1.5 MiB/s.
    struct Case {
        qint64 done;
        qint64 total;
        double seconds;
        const char *text;
    };
    // A total of 0 leaves out the percentage, and 0 seconds leave out the rate, so neither is
    // divided by. In the last case 5 of 4 GiB would be 125% and is held at 100%. Its LL suffix is
    // needed, since 5 << 30 does not fit an int.
    const Case cases[] = {
        {0, 0, 0, "building x.pkg: 0 B"},
        {512, 2048, 0, "building x.pkg: 512 B of 2.0 KiB (25%)"},
        {3 << 20, 12 << 20, 2, "building x.pkg: 3.0 MiB of 12.0 MiB (25%), 1.5 MiB/s"},
        {5LL << 30, 4LL << 30, 5, "building x.pkg: 5.0 GiB of 4.0 GiB (100%), 1.0 GiB/s"}, // a low estimate
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProgressLine::text(QStringLiteral("building x.pkg"), c.done, c.total, c.seconds), QLatin1String(c.text));
}

// Build and verify once padded their line to any length: a long package
// name wrapped, and every redraw left a row behind.
TEST(ProgressLineDraw, FitsTheWidth)
{
    FILE *file = std::tmpfile(); // not a terminal: 80 columns
    ASSERT_NE(file, nullptr);
    {
        // The inner block makes the destructor run before the file is read back; the blanks that
        // wipe the line are written there.
        ProgressLine progress(QStringLiteral("building ") + QString(100, QLatin1Char('p')) + QStringLiteral(".pkg"),
                              2048, true, file);
        progress.add(512);
    }
    std::rewind(file);
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const QByteArray written(buffer, qsizetype(n));
    // One column stays free, so 79 are drawn: "building " takes 9 and 70 of the 100 letters
    // follow. The rest of the name and the byte count are cut off. Wiping overwrites the same 79
    // columns and returns to the start of the line.
    EXPECT_EQ(written, "\rbuilding " + QByteArray(70, 'p') + "\r" + QByteArray(79, ' ') + "\r");
}

class ProgressLineRun : public ToolTest
{
protected:
    void SetUp() override
    {
        QByteArray data(3 << 20, 'x');
        // Changing every seventh byte keeps the 3 MiB from being one long run of the same letter,
        // which zlib would pack at once.
        for (int i = 0; i < data.size(); i += 7)
            data[i] = char(i);
        writeSource(QStringLiteral("data"), data);
        manifest = writeManifest(QStringLiteral("  <file source=\"src/data\" destination=\"/rootfs/data\" compression=\"zlib\"/>\n"));
    }

    // stderr as a pipe: what the tool wrote there.
    QByteArray stderrOf(const QStringList &arguments)
    {
        QProcess p;
        setProjectProgram(p, QStringLiteral("vex-pkg-tool"), arguments);
        p.start();
        EXPECT_TRUE(p.waitForFinished(120000));
        // The message is evaluated only if the check fails. It then empties the channel, and the
        // return below gives nothing; on success the output is still there to be returned.
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardError();
    }

    // On a terminal: everything the tool wrote to it, through util-linux's script.
    // A wide one: the line is cut to the width, and a pty made without a size counts as 80 columns.
    QByteArray terminalOutput(const QStringList &arguments)
    {
        QStringList words;
        // script hands its command to a shell as one string. The quotes keep a path with blanks in
        // one piece, on condition that no word contains a single quote itself.
        for (const QString &word : projectCommand(QStringLiteral("vex-pkg-tool")) + arguments)
            words << QLatin1Char('\'') + word + QLatin1Char('\'');
        QProcess p;
        // The e flag passes on the child's exit status; without it the check below would see that
        // of script alone. /dev/null takes the typescript, and the copy on standard output is what
        // is returned.
        p.start(QStringLiteral("script"), {QStringLiteral("-qfec"), QStringLiteral("stty cols 300; ") + words.join(QLatin1Char(' ')), QStringLiteral("/dev/null")});
        EXPECT_TRUE(p.waitForFinished(120000));
        EXPECT_EQ(p.exitCode(), 0);
        return p.readAllStandardOutput();
    }

    QStringList buildArgs(const QString &name) const
    {
        return {QStringLiteral("build"), manifest, QStringLiteral("-o"), package(name)};
    }

    QString manifest;
};

TEST_F(ProgressLineRun, SilentUnlessStderrIsATerminalAndNotQuiet)
{
    // The verify run on the next line reads the package that this build leaves behind, so the
    // order matters. The same holds for b.pkg and c.pkg below.
    EXPECT_EQ(stderrOf(buildArgs(QStringLiteral("a.pkg"))), QByteArray());
    EXPECT_EQ(stderrOf({QStringLiteral("verify"), package(QStringLiteral("a.pkg"))}), QByteArray());

    // Skipping here gives up the terminal half only. The pipe checks above have already run, and
    // their failures still count.
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    const QByteArray built = terminalOutput(buildArgs(QStringLiteral("b.pkg")));
    EXPECT_TRUE(built.contains("\rbuilding " + package(QStringLiteral("b.pkg")).toLocal8Bit() + ": ")) << built.toStdString();
    // The total is the size of the source file, 3 MiB, and not that of the compressed payload.
    EXPECT_TRUE(built.contains(" of 3.0 MiB (")) << built.toStdString();
    EXPECT_TRUE(built.contains("/s")) << built.toStdString();
    const QByteArray verified = terminalOutput({QStringLiteral("verify"), package(QStringLiteral("b.pkg"))});
    EXPECT_TRUE(verified.contains("\rverifying ")) << verified.toStdString();
    EXPECT_TRUE(verified.contains(": OK (")) << verified.toStdString();

    // The build comes first in the list because the verify after it needs c.pkg. The two also
    // cover both spellings of the option.
    for (const QStringList &quiet : {buildArgs(QStringLiteral("c.pkg")) << QStringLiteral("--quiet"),
                                     QStringList{QStringLiteral("verify"), package(QStringLiteral("c.pkg")), QStringLiteral("-q")}}) {
        const QByteArray output = terminalOutput(quiet);
        EXPECT_FALSE(output.contains("\rbuilding ") || output.contains("\rverifying ")) << output.toStdString();
    }
}

} // namespace
