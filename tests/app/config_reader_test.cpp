/*
 * Exercises ConfigReader::readConfig, which turns the DATE_TIME element of a small XML file into a
 * mode number and reports problems as debug messages. A table covers accepted values, ignored
 * content and simple refusals; separate tests cover parse errors, files that must not be parsed
 * and the size limit. Each test starts from a mode that no file yields and captures the messages
 * where they matter, so a silent change and a missing report both show.
 */
#include "app/config_reader.h"

#include "support/message_capture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <sys/stat.h>

namespace {

// One input file with the mode and message it must lead to. The expected messages include the
// double quotes that Qt's debug output puts around a string.
struct ConfigCase {
    const char *name;
    const char *fileName; // relative to the sandbox; nullptr for no -x at all
    const char *content;  // nullptr: the file is not created
    int expectedMode;
    const char *expectedMessage; // nullptr: no message
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

// Each case starts from a mode no file can name, so that "left unchanged" shows.
constexpr int Untouched = 7;

// pkg_creation gives 1, original 2 and current 0. The value must match exactly: other case or
// surrounding spaces leave the mode alone without a message. The first DATE_TIME directly under
// the root decides, even when its value is unknown and a valid one follows. In text_of_children
// the comment is skipped and the child's text joined on, so "orig" and "inal" read as "original"
// and give 2.
const ConfigCase Cases[] = {
    {"pkg_creation", "c.xml", "<CONFIG><DATE_TIME>pkg_creation</DATE_TIME></CONFIG>", 1, nullptr},
    {"original", "c.xml", "<?xml version=\"1.0\"?>\n<CONFIG>\n  <DATE_TIME>original</DATE_TIME>\n</CONFIG>\n", 2,
     nullptr},
    {"current", "c.xml", "<CONFIG><DATE_TIME>current</DATE_TIME></CONFIG>", 0, nullptr},
    {"capital_suffix", "c.XmL", "<CONFIG><DATE_TIME>original</DATE_TIME></CONFIG>", 2, nullptr},
    {"no_name", "", nullptr, Untouched, "\"config file: invalid extension\""},
    {"wrong_suffix", "c.txt", "<CONFIG><DATE_TIME>original</DATE_TIME></CONFIG>", Untouched,
     "\"config file: invalid extension\""},
    {"missing", "absent.xml", nullptr, Untouched, "\"config file: does not exist\""},
    {"lower_case_root", "c.xml", "<config><DATE_TIME>original</DATE_TIME></config>", Untouched,
     "\"config file: invalid root tag\""},
    {"spaces_around", "c.xml", "<CONFIG><DATE_TIME> original </DATE_TIME></CONFIG>", Untouched, nullptr},
    {"value_case", "c.xml", "<CONFIG><DATE_TIME>Original</DATE_TIME></CONFIG>", Untouched, nullptr},
    {"first_of_two_counts", "c.xml",
     "<CONFIG><DATE_TIME>bogus</DATE_TIME><DATE_TIME>original</DATE_TIME></CONFIG>", Untouched, nullptr},
    {"first_of_two_known", "c.xml",
     "<CONFIG><OTHER/><DATE_TIME>pkg_creation</DATE_TIME><DATE_TIME>original</DATE_TIME></CONFIG>", 1, nullptr},
    {"nested_ignored", "c.xml", "<CONFIG><GROUP><DATE_TIME>original</DATE_TIME></GROUP></CONFIG>", Untouched,
     nullptr},
    {"text_of_children", "c.xml", "<CONFIG><DATE_TIME>orig<!-- x --><b>inal</b></DATE_TIME></CONFIG>", 2, nullptr},
    {"no_date_time", "c.xml", "<CONFIG><OTHER>original</OTHER></CONFIG>", Untouched, nullptr},
};

// capture is a member, so it is already listening when the test body starts.
class ConfigReaderTest : public testing::TestWithParam<ConfigCase>
{
protected:
    Sandbox sandbox;
    MessageCapture capture;
};

TEST_P(ConfigReaderTest, SetsModeAndReports)
{
    const ConfigCase &c = GetParam();
    // An empty file name in the table becomes a null QString, as when no -x was given, instead of
    // a path in the sandbox.
    const QString name = *c.fileName ? sandbox.path(QLatin1String(c.fileName)) : QString();
    if (c.content) {
        ASSERT_TRUE(Sandbox::writeFile(name, QByteArray(c.content)));
    }

    int mode = Untouched;
    ConfigReader::readConfig(name, mode);

    EXPECT_EQ(mode, c.expectedMode);
    const QStringList messages = capture.messages();
    // The list is compared as a whole, so an extra message fails the case as well.
    if (c.expectedMessage)
        EXPECT_EQ(messages, QStringList{QLatin1String(c.expectedMessage)});
    else
        EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<ConfigCase> &info) { return info.param.name; });

TEST(ConfigReaderErrors, ParseErrorGivesLineAndColumn)
{
    Sandbox sandbox;
    const QString name = sandbox.path(QStringLiteral("broken.xml"));
    ASSERT_TRUE(Sandbox::writeFile(name, "<CONFIG>\n  <DATE_TIME>original</DATE>\n</CONFIG>\n"));

    MessageCapture capture;
    int mode = Untouched;
    ConfigReader::readConfig(name, mode);
    capture.stop();

    EXPECT_EQ(mode, Untouched);
    const QStringList messages = capture.messages();
    ASSERT_EQ(messages.size(), 1);
    const QString message = messages.first();
    EXPECT_TRUE(message.startsWith(QLatin1String("\"xml file parse error at line 2, column "))) << message.toStdString();
    EXPECT_TRUE(message.contains(QRegularExpression(QStringLiteral("column [0-9]+: [^\"]+\"$"))))
        << message.toStdString();
}

// A valid document padded with a comment to exactly `size` bytes.
QByteArray paddedConfig(qint64 size)
{
    // The two fixed parts take 43 and 12 bytes, so a size of 65536 gets 65481 filler characters.
    // size must be at least 55, or the count would turn negative.
    const QByteArray head("<CONFIG><DATE_TIME>original</DATE_TIME><!--");
    const QByteArray tail("--></CONFIG>");
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// At depth 60000 this makes 420017 bytes, 7 for each level plus 17 for the root, so the size limit
// refuses it before the parser sees the nesting.
QByteArray nestedConfig(int depth)
{
    return "<CONFIG>" + QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth) + "</CONFIG>";
}

// Directories, FIFOs and files over 64 KiB are never parsed (a FIFO would
// block the open, deep nesting takes the parser minutes).
TEST(ConfigReaderErrors, UnreadableFileIsNamed)
{
    // make creates the entry at the given path and tells whether it succeeded; the lambdas capture
    // nothing, so they convert to a plain function pointer.
    struct Case {
        const char *name;
        bool (*make)(const QString &path);
    };
    const Case cases[] = {
        {"directory", [](const QString &path) { return QDir().mkpath(path); }},
        {"fifo", [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"one byte over 64 KiB", [](const QString &path) { return Sandbox::writeFile(path, paddedConfig(65537)); }},
        {"60000 nested elements", [](const QString &path) { return Sandbox::writeFile(path, nestedConfig(60000)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case, because the entries of different kinds all use the name
        // c.xml.
        Sandbox sandbox;
        const QString name = sandbox.path(QStringLiteral("c.xml"));
        ASSERT_TRUE(c.make(name));

        MessageCapture capture;
        int mode = Untouched;
        ConfigReader::readConfig(name, mode);
        capture.stop();

        EXPECT_EQ(mode, Untouched);
        // All four kinds must give the same message, with the path in it, and no parse error
        // beside it.
        EXPECT_EQ(capture.messages(), QStringList{QLatin1String("\"config file: can't open ") + name + QLatin1Char('"')});
    }
}

// Together with the 65537-byte case above, this fixes the limit from both sides. Mode 2 proves
// that the padded document was really parsed.
TEST(ConfigReaderErrors, FileOfExactly64KiBIsRead)
{
    Sandbox sandbox;
    const QString name = sandbox.path(QStringLiteral("c.xml"));
    ASSERT_TRUE(Sandbox::writeFile(name, paddedConfig(65536)));
    int mode = Untouched;
    ConfigReader::readConfig(name, mode);
    EXPECT_EQ(mode, 2);
}

} // namespace
