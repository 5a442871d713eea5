/*
 * Builds packages from manifests with known contents, runs the list command on them and compares
 * the listing with those known values. The first test reads the JSON form and checks it against
 * the manifest, the source files and the volumes, adding up chunk offsets as it walks the chunks
 * in stored order. The second looks for two lines in the plain text form. The order of manifest
 * entries matters, because the checks address chunks by index, and the header, integrity and xml
 * chunks come before the manifest's own entries.
 */
#include "tool_fixture.h"

#include "tools/package_writer.h"
#include "package/chunk_framing.h"
#include "package/volume_names.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

class ListerTest : public ToolTest
{
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. If the output
    // does not parse as JSON, the result is an empty object and the caller's comparisons fail in
    // turn.
    QJsonObject listJson(const QString &path)
    {
        const ToolRun run = runTool({QStringLiteral("list"), path, QStringLiteral("--json")});
        EXPECT_EQ(run.status, 0) << str(run.err);
        return QJsonDocument::fromJson(run.out.toUtf8()).object();
    }
};

TEST_F(ListerTest, JsonDescribesWhatBuildWrote)
{
    const QByteArray content("0123456789abcdef");
    writeSource(QStringLiteral("data"), content);
    writeSource(QStringLiteral("cond.sh"), "#!/bin/sh\n");
    writeSource(QStringLiteral("tree/a"), "a");
    // Stored uncompressed, these 200000 bytes are more than three times the 64K volume size used
    // below, so the package has to be split. A compression setting on this entry would shrink the
    // repeated byte to almost nothing and the volume count check would fail.
    writeSource(QStringLiteral("big"), QByteArray(200000, 'b'));
    // The extra 42 seconds show that the listing works in whole minutes: the time expected below
    // is plain 09:10.
    setTimes(src(QStringLiteral("data")), localTime(QStringLiteral("07/08/2019"), QStringLiteral("09:10")) + 42);
    const QString manifest = writeManifest(
        QStringLiteral("  <script name=\"cond.sh\" source=\"src/cond.sh\" condition=\"4\"/>\n"
                       "  <dir path=\"/tarn_sys/d\" fat=\"system\" uid=\"3\" gid=\"4\" condition=\"4\"/>\n"
                       "  <file source=\"src/data\" destination=\"/rootfs/data\" mode=\"keep\" compression=\"zlib\"/>\n"
                       "  <file source=\"src/data\" destination=\"/rootfs/data.des\" cipher=\"des\" date=\"12/31/1999\" time=\"23:59\"/>\n"
                       "  <link path=\"/rootfs/l\" target=\"data\" check-target=\"true\" condition=\"-5\"/>\n"
                       "  <tar source=\"src/tree\" destination=\"/rootfs\" name=\"t.tar.bz2\" compression=\"bzip2\"/>\n"
                       "  <file source=\"src/big\" destination=\"/rootfs/big\" mode=\"644\"/>\n"),
        QStringLiteral("  <header type=\"3\" launcher-lib=\"3.1\" installer-lib=\"7.99\" board-revision=\"5\">\n"
                       "    <compat machine=\"4711\" customization=\"AB\"/>\n"
                       "    <text index=\"0\">name</text><text index=\"5\">last</text>\n"
                       "    <text index=\"2\">02/29/2024</text><text index=\"3\">23:45</text>\n"
                       "  </header>\n"));
    build(manifest, {QStringLiteral("--volume-size"), QStringLiteral("64K")});
    // The command gets just the first volume and has to find the rest from it.
    const QJsonObject list = listJson(package(QStringLiteral("update.pkg.001")));

    const QJsonObject whole = list.value(QStringLiteral("package")).toObject();
    const QJsonArray volumes = whole.value(QStringLiteral("volumes")).toArray();
    qint64 total = 0;
    for (int i = 0; i < volumes.size(); ++i) {
        // Volume numbers start at 1 while the array starts at 0, so element 0 is the volume ending
        // in .001.
        EXPECT_EQ(volumes.at(i)[QStringLiteral("path")].toString(), volumeName(package(), i + 1));
        total += volumes.at(i)[QStringLiteral("size")].toInteger();
    }
    EXPECT_GT(volumes.size(), 2);
    EXPECT_EQ(whole.value(QStringLiteral("size")).toInteger(), total);

    const QJsonObject header = list.value(QStringLiteral("header")).toObject();
    EXPECT_EQ(header[QStringLiteral("packageType")].toInt(), 3);
    EXPECT_EQ(header[QStringLiteral("launcherLib")].toString(), QStringLiteral("3.1"));
    EXPECT_EQ(header[QStringLiteral("installerLib")].toString(), QStringLiteral("7.99"));
    EXPECT_EQ(header[QStringLiteral("boardRevision")].toInt(), 5);
    const QJsonArray compatibility = header[QStringLiteral("compatibility")].toArray();
    EXPECT_EQ(compatibility.at(0)[QStringLiteral("machine")].toInt(), 4711);
    EXPECT_EQ(compatibility.at(0)[QStringLiteral("customization")].toString(), QStringLiteral("AB"));
    EXPECT_EQ(header[QStringLiteral("description")].toString(), QStringLiteral("name"));
    // The creation time is put together from two header texts: index 2 gives the date and index 3
    // the time, with the seconds set to 00.
    EXPECT_EQ(header[QStringLiteral("created")].toString(), QStringLiteral("2024-02-29T23:45:00"));
    // The manifest gives texts 0, 5, 2 and 3, out of order. The list is sorted by index and runs
    // up to the highest one used, so it has six entries, with empty strings in the gaps at 1 and
    // 4.
    EXPECT_EQ(header[QStringLiteral("texts")].toArray().toVariantList(),
              QVariantList({QStringLiteral("name"), QString(), QStringLiteral("02/29/2024"), QStringLiteral("23:45"),
                            QString(), QStringLiteral("last")}));

    // type, name, condition, installed size (-1: none), compression, cipher
    struct Row {
        const char *type;
        const char *name;
        int condition;
        qint64 installed;
        const char *compression;
        const char *cipher;
    };
    // Seven rows follow the manifest entries in their order, after three that open the package. An
    // entry without a condition is listed with -1. The installed size is that of the unpacked
    // content: 10 bytes for the script, 16 for both copies of the data and 1 for the tree with its
    // single one-byte file. The tar row expects no compression value even though the archive is
    // built with bzip2.
    const Row rows[] = {
        {"header", nullptr, 0, -1, nullptr, nullptr},
        {"integrity", nullptr, 0, -1, nullptr, nullptr},
        {"xml", nullptr, 0, -1, nullptr, nullptr},
        {"script", "cond.sh", 4, 10, nullptr, nullptr},
        {"dir", "/tarn_sys/d", 4, -1, nullptr, nullptr},
        {"file", "/rootfs/data", -1, 16, "zlib", "none"},
        {"file", "/rootfs/data.des", -1, 16, "none", "des"},
        {"link", "/rootfs/l", -5, -1, nullptr, nullptr},
        {"tar", "/rootfs/t.tar.bz2", -1, 1, nullptr, nullptr},
        {"file", "/rootfs/big", -1, 200000, "none", "none"},
    };
    const QJsonArray chunks = list.value(QStringLiteral("chunks")).toArray();
    // This has to be an ASSERT: the loop indexes rows by chunk number, and the checks after it use
    // fixed indexes up to 9.
    ASSERT_EQ(chunks.size(), int(std::size(rows)));
    // The first chunk starts at byte 16 of the package, counted across the volumes as if they were
    // one file.
    qint64 offset = 16;
    for (int i = 0; i < chunks.size(); ++i) {
        const QJsonObject c = chunks.at(i).toObject();
        const Row &row = rows[i];
        SCOPED_TRACE(row.type);
        EXPECT_EQ(c[QStringLiteral("offset")].toInteger(), offset);
        // The next chunk starts after the 8-byte chunk header, the body and the fill bytes. The
        // listed size is the body alone, so both other parts have to be added here.
        offset += 8 + c[QStringLiteral("size")].toInteger() + fillSize(c[QStringLiteral("size")].toInteger());
        EXPECT_EQ(c[QStringLiteral("type")].toString(), QLatin1String(row.type));
        EXPECT_EQ(c[QStringLiteral("name")].toString(), row.name ? QLatin1String(row.name) : QLatin1String());
        // The three unnamed rows hold 0 as a filler for the condition, which is not compared.
        if (row.name) {
            EXPECT_EQ(c[QStringLiteral("condition")].toInt(), row.condition);
        }
        // The default of -1 stands in for a missing key, which is how a row without an installed
        // size is matched.
        EXPECT_EQ(c[QStringLiteral("installedSize")].toInteger(-1), row.installed);
        EXPECT_EQ(c[QStringLiteral("compression")].toString(), row.compression ? QLatin1String(row.compression) : QLatin1String());
        EXPECT_EQ(c[QStringLiteral("cipher")].toString(), row.cipher ? QLatin1String(row.cipher) : QLatin1String());
        EXPECT_TRUE(c[QStringLiteral("complete")].toBool());
    }
    // Ending exactly at the summed volume sizes proves that the chunks leave no gap and that the
    // last one is followed by its fill bytes too.
    EXPECT_EQ(offset, total);
    EXPECT_EQ(list.value(QStringLiteral("trailingBytes")).toInt(), 0);

    // The integrity chunk covers every other byte; build signs nothing unless asked.
    const QJsonObject integrity = list.value(QStringLiteral("integrity")).toObject();
    const qint64 integritySize = chunks.at(1)[QStringLiteral("size")].toInteger();
    EXPECT_EQ(integrity[QStringLiteral("coveredLength")].toInteger(),
              total - 8 - integritySize - fillSize(integritySize));
    EXPECT_EQ(integrity[QStringLiteral("sha256")].toString().size(), 64);
    // The key has to be present with a JSON null: a missing key would give an undefined value, for
    // which isNull() is false.
    EXPECT_TRUE(integrity[QStringLiteral("signer")].isNull());

    // The manifest travels in the package, byte for byte.
    const QJsonObject xml = chunks.at(2).toObject();
    EXPECT_EQ(xml[QStringLiteral("size")].toInteger(), QFileInfo(manifest).size());

    const QJsonObject dir = chunks.at(4).toObject();
    EXPECT_EQ(dir[QStringLiteral("rawMode")].toInt(), 0x4000);
    EXPECT_EQ(dir[QStringLiteral("fatAttributes")].toArray(), QJsonArray({QStringLiteral("system")}));
    EXPECT_EQ(dir[QStringLiteral("uid")].toInt(), 3);
    const QJsonObject zlib = chunks.at(5).toObject();
    EXPECT_EQ(zlib[QStringLiteral("mode")].toString(), QStringLiteral("keep"));
    // The manifest says 644, and the listing shows the octal mode padded to four digits.
    EXPECT_EQ(chunks.at(9)[QStringLiteral("mode")].toString(), QStringLiteral("0644"));
    EXPECT_EQ(zlib[QStringLiteral("md5")].toString(),
              QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    // A file without date and time carries its source's modification time.
    EXPECT_EQ(zlib[QStringLiteral("date")].toString(), QStringLiteral("07/08/2019"));
    EXPECT_EQ(zlib[QStringLiteral("time")].toString(), QStringLiteral("09:10"));
    EXPECT_EQ(chunks.at(6)[QStringLiteral("date")].toString(), QStringLiteral("12/31/1999"));
    EXPECT_EQ(chunks.at(7)[QStringLiteral("target")].toString(), QStringLiteral("data"));
    EXPECT_TRUE(chunks.at(7)[QStringLiteral("checkTarget")].toBool());
}

TEST_F(ListerTest, TextShowsOneRowPerChunk)
{
    writeSource(QStringLiteral("data"), "xy");
    writeSource(QStringLiteral("c3.sh"), "#!/bin/sh\n");
    build(writeManifest(QStringLiteral("  <script name=\"c3.sh\" source=\"src/c3.sh\" condition=\"3\"/>\n"
                                       "  <file source=\"src/data\" destination=\"/rootfs/data\" condition=\"3\" compression=\"flac\"/>\n")));
    const ToolRun run = runTool({QStringLiteral("list"), package()});
    ASSERT_EQ(run.status, 0);
    const QStringList lines = run.out.split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.contains(QStringLiteral("  text 2 (creation date): 03/04/2021"))) << str(run.out);
    // Matched against one line at a time, since ^ and $ mark the ends of the whole string here.
    // The 3 is the condition, and the 2 before the path is the unpacked size of "xy", not the size
    // of the FLAC data.
    const QRegularExpression fileRow(QStringLiteral("^ +\\d+ file +\\d+ +3 flac  none +2 /rootfs/data$"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return fileRow.match(l).hasMatch(); }))
        << str(run.out);
}

} // namespace
