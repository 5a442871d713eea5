/*
 * Checks how ManifestReader::parse() turns the XML of a manifest into a Manifest, or into an error
 * text that gives file, line, element and reason. Two parameterised suites put one faulty element
 * or header at a time into a small package and compare the complete message, so any change of
 * wording has to be made here too. The last test parses a sparse but valid manifest and checks the
 * values filled in for what it leaves out. The base directory is passed in as a string, and
 * relative sources are resolved against it.
 */
#include "tool_fixture.h"

#include "package/chunk.h"
#include "tools/manifest_reader.h"

namespace {

struct BadManifest {
    const char *element; // on line 3, after "<package>" and the header
    const char *error;   // what follows "m.xml:"
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the struct. Failures then show the element instead of the struct's raw bytes.
void PrintTo(const BadManifest &c, std::ostream *os) { *os << c.element; }

class BadManifestTest : public ::testing::TestWithParam<BadManifest>
{
};

TEST_P(BadManifestTest, NamesLineAndReason)
{
    const QByteArray xml = QByteArray("<package>\n<header type=\"2\"/>\n") + GetParam().element + "\n</package>\n";
    Manifest manifest;
    QString error;
    EXPECT_FALSE(ManifestReader::parse(xml, QStringLiteral("m.xml"), QStringLiteral("/base"), manifest, error));
    // UTF-8, because the last case quotes a character outside Latin-1 in its message.
    EXPECT_EQ(error, QStringLiteral("m.xml:") + QString::fromUtf8(GetParam().error));
}

// Several cases sit just past a limit: uid 65536 follows 65535, and the bytes c4 80 are U+0100,
// the first character after Latin-1. mode 0999 fails on its digits, as 9 is not octal. /rootfsX/l
// shows that a partition must match as a whole path component and not as a mere prefix. Others are
// fine by themselves but not together, such as zlib with a cipher, or a mode on a VFAT partition.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifestTest,
    ::testing::Values(
        BadManifest{"<foo/>", "3: <foo>: unknown element (header, script, sysfile, dir, file, link and tar are known)"},
        BadManifest{"<header type=\"1\"/>", "3: <header>: a package has one header"},
        BadManifest{"<file source=\"a\" destiny=\"/rootfs/a\"/>", "3: <file>: unknown attribute 'destiny'"},
        BadManifest{"<file source=\"a\"/>", "3: <file>: the attribute 'destination' is missing"},
        BadManifest{"<file source=\"a\" destination=\"rootfs/a\"/>",
                    "3: <file>: destination=\"rootfs/a\" must be an absolute path in Latin-1 characters"},
        BadManifest{"<dir path=\"/opt/a\"/>",
                    "3: <dir>: path=\"/opt/a\" lies on no partition of the instrument (/rootfs, /boot, /service, "
                    "/update, /kernel, /tarn_sys, /tarn_usr, /qsm_pcm, /bkp_pcm)"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/a\" compression=\"zlib\" cipher=\"des\"/>",
                    "3: <file>: zlib compression cannot be combined with a cipher: the installer does not decrypt "
                    "zlib blocks"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/a\" compression=\"lzma\"/>",
                    "3: <file>: compression=\"lzma\" must be none, zlib or flac"},
        BadManifest{"<file source=\"a\" destination=\"/tarn_usr/a\" mode=\"0644\"/>",
                    "3: <file>: mode applies to /rootfs; /tarn_usr/a is on VFAT (use fat)"},
        BadManifest{"<dir path=\"/rootfs/a\" fat=\"hidden\"/>",
                    "3: <dir>: fat flags apply to VFAT partitions; /rootfs/a is on ext3 (use mode)"},
        BadManifest{"<dir path=\"/rootfs/a\" mode=\"0999\"/>",
                    "3: <dir>: mode=\"0999\" is neither octal permission bits (at most 7777) nor \"keep\""},
        BadManifest{"<dir path=\"/boot/a\" fat=\"hidden sticky\"/>",
                    "3: <dir>: fat=\"hidden sticky\": the flags are archive, read-only, system and hidden"},
        BadManifest{"<dir path=\"/rootfs/a\" uid=\"65536\"/>", "3: <dir>: uid=\"65536\" is not a number from 0 to 65535"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/a\" condition=\"40000\"/>",
                    "3: <file>: condition=\"40000\" is not a number from -32768 to 32767"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/a\" date=\"2020-01-02\" time=\"10:00\"/>",
                    "3: <file>: date=\"2020-01-02\" must read MM/dd/yyyy"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/a\" date=\"01/02/2020\"/>", "3: <file>: date and time go together"},
        BadManifest{"<link path=\"/boot/l\" target=\"x\"/>", "3: <link>: links can only be created under /rootfs, not at /boot/l"},
        BadManifest{"<link path=\"/rootfsX/l\" target=\"x\"/>",
                    "3: <link>: links can only be created under /rootfs, not at /rootfsX/l"},
        BadManifest{"<link path=\"/rootfs/l\" target=\"x\" check-target=\"maybe\"/>",
                    "3: <link>: check-target=\"maybe\" must be true or false"},
        BadManifest{"<sysfile kind=\"kernel\" source=\"k\"/>",
                    "3: <sysfile>: kind=\"kernel\" is not a system file kind (see docs/manifest.md)"},
        BadManifest{"<script name=\"sub/pre.sh\" source=\"p\"/>", "3: <script>: name=\"sub/pre.sh\" must be a plain file name"},
        BadManifest{"<tar source=\"t\" destination=\"/rootfs\" compression=\"xz\"/>",
                    "3: <tar>: compression=\"xz\" must be none, gzip or bzip2"},
        BadManifest{"<tar source=\"t\" destination=\"/rootfs\" name=\"a/b.tar\"/>",
                    "3: <tar>: name=\"a/b.tar\" must be a plain file name"},
        BadManifest{"<file source=\"a\" destination=\"/rootfs/\xc4\x80\"/>",
                    "3: <file>: destination=\"/rootfs/\xc4\x80\" must be an absolute path in Latin-1 characters"}));

struct BadHeader {
    const char *header;
    const char *error;
};

// Same purpose as the PrintTo for BadManifest: the failing header is shown as text.
void PrintTo(const BadHeader &c, std::ostream *os) { *os << c.header; }

class BadHeaderTest : public ::testing::TestWithParam<BadHeader>
{
};

TEST_P(BadHeaderTest, NamesLineAndReason)
{
    const QByteArray xml = QByteArray("<package>\n") + GetParam().header + "\n</package>\n";
    Manifest manifest;
    QString error;
    EXPECT_FALSE(ManifestReader::parse(xml, QStringLiteral("m.xml"), QStringLiteral("/base"), manifest, error));
    EXPECT_EQ(error, QStringLiteral("m.xml:") + QLatin1String(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaderTest,
    ::testing::Values(
        BadHeader{"", "1: <package>: the <header> element is missing"},
        BadHeader{"<header/>", "2: <header>: the attribute 'type' is missing"},
        BadHeader{"<header type=\"2\" installer-lib=\"7\"/>",
                  "2: <header>: installer-lib=\"7\" is not a version major.minor (0 to 255 each)"},
        BadHeader{"<header type=\"2\" board-revision=\"16\"/>", "2: <header>: board-revision=\"16\" is not a number from 0 to 15"},
        BadHeader{"<header type=\"2\"><compat machine=\"1\" customization=\"ABCD\"/></header>",
                  "2: <compat>: customization=\"ABCD\" must be at most 3 ASCII characters"},
        BadHeader{"<header type=\"2\"><text index=\"6\"/></header>", "2: <text>: index=\"6\" is not a number from 0 to 5"},
        BadHeader{"<header type=\"2\"><text index=\"2\">2024-01-01</text></header>",
                  "2: <text>: text 2, the creation date, must read MM/dd/yyyy, not \"2024-01-01\""},
        BadHeader{"<header type=\"2\"><text index=\"3\">noon</text></header>",
                  "2: <text>: text 3, the creation time, must read hh:mm, not \"noon\""},
        BadHeader{"<header type=\"2\"><text index=\"0\"/><text index=\"0\"/></header>", "2: <text>: text 0 is given twice"},
        BadHeader{"<header type=\"2\">", "3:10: not well-formed XML: Opening and ending tag mismatch."}));

// Each element gives little more than its required attributes, so nearly all the values checked
// below are the reader's own.
TEST(ManifestReaderTest, FillsDefaults)
{
    const QByteArray xml = "<package>\n"
                           "  <header type=\"3\"/>\n"
                           "  <file source=\"src/a\" destination=\"/rootfs/a\"/>\n"
                           "  <file source=\"/abs/b\" destination=\"/tarn_usr/b\"/>\n"
                           "  <dir path=\"/rootfs/d\"/>\n"
                           "  <link path=\"/rootfs/l\" target=\"a\"/>\n"
                           "  <tar source=\"../trees/t\" destination=\"/rootfs/opt/\"/>\n"
                           "</package>\n";
    Manifest manifest;
    QString error;
    ASSERT_TRUE(ManifestReader::parse(xml, QStringLiteral("m.xml"), QStringLiteral("/base/pkg"), manifest, error)) << str(error);
    // The manifest keeps the XML it was read from, byte for byte.
    EXPECT_EQ(manifest.xml, xml);
    const HeaderSpec &h = manifest.header;
    EXPECT_EQ(h.packageTypeCode, 3);
    // The header gave only its type, so these library versions and the zero flags are defaults.
    // Changing a default in the reader means changing it here.
    EXPECT_EQ(h.launcherLibMajor, 3);
    EXPECT_EQ(h.launcherLibMinor, 17);
    EXPECT_EQ(h.installerLibMajor, 7);
    EXPECT_EQ(h.installerLibMinor, 10);
    EXPECT_EQ(h.headerFlags, 0);
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(h.texts.at(2), now.toString(QStringLiteral("MM/dd/yyyy")));
    // Only the form of the time is checked, since the minute can change between the parse and this
    // line.
    EXPECT_EQ(QTime::fromString(h.texts.at(3), QStringLiteral("hh:mm")).isValid(), true);
    // Unlike the date and time, text 0 has no default and stays empty.
    EXPECT_EQ(h.texts.at(0), QString());

    // The header is not counted among the entries. ASSERT, because the at() calls below need all
    // five.
    ASSERT_EQ(manifest.entries.size(), 5);
    const ManifestEntry &ext3 = manifest.entries.at(0);
    EXPECT_EQ(ext3.line, 3);
    EXPECT_EQ(ext3.source, QStringLiteral("/base/pkg/src/a"));
    EXPECT_EQ(ext3.uid, 0);
    EXPECT_EQ(ext3.gid, 0);
    // An entry without a condition has -1, so a manifest that means condition 0 has to say so.
    EXPECT_EQ(ext3.condition, -1);
    EXPECT_FALSE(ext3.hasMode); // the builder takes the source's
    EXPECT_EQ(ext3.compression, COMPRESSION_NONE);
    EXPECT_EQ(ext3.cipher, CIPHER_NONE);
    EXPECT_TRUE(ext3.date.isEmpty());
    const ManifestEntry &vfat = manifest.entries.at(1);
    // An absolute source is taken as it is, without the base directory.
    EXPECT_EQ(vfat.source, QStringLiteral("/abs/b"));
    // On VFAT the mode counts as given even when the manifest has none: it is 0, no flags set, and
    // does not come from the source file.
    EXPECT_TRUE(vfat.hasMode);
    EXPECT_EQ(vfat.mode, 0);
    // A directory entry has no source whose permissions could be used, so it gets a fixed mode.
    EXPECT_EQ(manifest.entries.at(2).mode, 0755);
    // 0xFFFF lies above 07777, the largest octal mode a manifest can give, so it cannot be
    // mistaken for one.
    EXPECT_EQ(manifest.entries.at(3).mode, 0xFFFF);
    EXPECT_FALSE(manifest.entries.at(3).checkTarget);
    const ManifestEntry &tar = manifest.entries.at(4);
    // The ".." is resolved in the path: /base/pkg/../trees/t becomes /base/trees/t.
    EXPECT_EQ(tar.source, QStringLiteral("/base/trees/t"));
    // The slash at the end of /rootfs/opt/ is dropped.
    EXPECT_EQ(tar.destination, QStringLiteral("/rootfs/opt"));
    EXPECT_EQ(tar.tarCompression, ManifestEntry::TarPlain);
}

} // namespace
