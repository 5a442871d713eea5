/*
 * Checks the JSON that the tool's list and verify commands print, for a sound package, a damaged
 * one and ones that cannot be read. The fixture builds a package with fixed bytes, runs a command
 * on it and takes the sandbox's directory out of the output, so that the document can be compared
 * with a golden file. The package has to be built before the fixture runs a command or reads its
 * bytes. Documents from both commands are also held against one schema, where an empty list of
 * violations means a match.
 */
#include "tool_fixture.h"

#include "support/json_schema.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A change to the fixed package or to what list reports has to be carried into this file too.
const char GoldenPath[] = VEX_SOURCE_DIR "/tests/tools/data/list.golden.json";

// A file that cannot be opened records a failure but does not end the test, because ASSERT_TRUE
// needs a function returning void. The caller then gets an empty object, as it does for malformed
// JSON, where no failure is recorded here.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << str(path);
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonValue schema() { return readJson(QStringLiteral(VEX_SOURCE_DIR "/docs/json-schema-1.json")); }

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class JsonReportTest : public ToolTest
{
protected:
    // A package whose every byte is fixed by its manifest: dates given, no
    // cipher (fresh vectors) and no tar (owners and times of this machine).
    void buildFixed()
    {
        writeSource(QStringLiteral("motd"), "Welcome to the instrument.\n");
        writeSource(QStringLiteral("MLO"), QByteArray(1000, 'm'));
        writeSource(QStringLiteral("has_usr.sh"), "#!/bin/sh\nexit 0\n");
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            writeSource(QLatin1String(name), "#!/bin/sh\nexit 0\n");
        build(writeManifest(
            QStringLiteral("  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
                           "  <script name=\"clean.sh\" source=\"src/clean.sh\"/>\n"
                           "  <script name=\"post.sh\" source=\"src/post.sh\"/>\n"
                           "  <script name=\"has_usr.sh\" source=\"src/has_usr.sh\" condition=\"0\"/>\n"
                           "  <sysfile kind=\"mlo\" source=\"src/MLO\"/>\n"
                           "  <dir path=\"/tarn_usr/d\" fat=\"system hidden\" condition=\"0\"/>\n"
                           "  <file source=\"src/motd\" destination=\"/rootfs/etc/motd\" mode=\"644\" uid=\"1\" gid=\"2\""
                           " compression=\"zlib\" date=\"01/02/2020\" time=\"03:04\"/>\n"
                           "  <link path=\"/rootfs/etc/issue\" target=\"motd\" check-target=\"true\"/>\n"),
            QStringLiteral("  <header type=\"3\" board-revision=\"2\">\n"
                           "    <compat machine=\"4711\"/>\n"
                           "    <text index=\"0\">example</text><text index=\"1\">1.0</text>\n"
                           "    <text index=\"2\">03/04/2021</text><text index=\"3\">05:06</text>\n"
                           "  </header>\n")));
    }

    // The document, with the sandbox's directory taken out of its paths.
    QJsonObject run(const char *command, int status)
    {
        // Not const, because replace() below changes the output in place.
        ToolRun r = runTool({QLatin1String(command), package(), QStringLiteral("--json")});
        EXPECT_EQ(r.status, status) << str(r.err);
        EXPECT_EQ(r.err, QString());
        // The directory is cut from the text before parsing, which covers paths wherever they
        // stand in the document. Output that is not JSON gives an empty object, which the callers'
        // comparisons then reject.
        return QJsonDocument::fromJson(r.out.replace(sandbox.path(QString()), QString()).toUtf8()).object();
    }

    // Returns the first chunk of that name. Without one the test is marked failed but goes on with
    // an empty object, whose values read as defaults such as 0 or an empty string.
    QJsonObject chunkOf(const QJsonObject &document, const QString &name)
    {
        for (const QJsonValue &c : document.value(QStringLiteral("chunks")).toArray()) {
            if (c[QStringLiteral("name")].toString() == name)
                return c.toObject();
        }
        ADD_FAILURE() << "no chunk " << str(name);
        return {};
    }
};

TEST_F(JsonReportTest, ListMatchesTheGoldenFileAndTheSchema)
{
    buildFixed();
    const QJsonObject list = run("list", 0);
    // Objects are compared by keys and values, so the golden file's layout and key order do not
    // matter.
    EXPECT_EQ(list, readJson(QLatin1String(GoldenPath))) << QJsonDocument(list).toJson().toStdString();
    EXPECT_EQ(jsonSchemaViolations(list, schema()), QStringList());

    // The digests are of the bytes themselves, not copies of one another.
    const QJsonObject package = list.value(QStringLiteral("package")).toObject();
    // The local variable hides the fixture's method, hence this->.
    EXPECT_EQ(package.value(QStringLiteral("sha256")).toString(), sha256Hex(Sandbox::readBytes(this->package())));
    // The file is stored with zlib, yet its digest is that of the unpacked content.
    EXPECT_EQ(chunkOf(list, QStringLiteral("/rootfs/etc/motd"))[QStringLiteral("sha256")].toString(),
              sha256Hex("Welcome to the instrument.\n"));

    // The checker sees what the schema does not allow.
    QJsonObject changed = list;
    changed[QStringLiteral("schema")] = 2;
    changed[QStringLiteral("extra")] = true;
    // value() returns a copy, so the nested object is changed apart and then put back.
    QJsonObject tool = changed.value(QStringLiteral("tool")).toObject();
    tool[QStringLiteral("version")] = 1;
    changed[QStringLiteral("tool")] = tool;
    // The order of the violations counts in this comparison, not just their presence.
    EXPECT_EQ(jsonSchemaViolations(changed, schema()),
              QStringList({QStringLiteral("$.extra: not in the schema"), QStringLiteral("$.schema: not the constant"),
                           QStringLiteral("$.tool.version: not of type [\"string\"]")}));
}

TEST_F(JsonReportTest, VerifyReportsItsFindingsInTheSameSchema)
{
    buildFixed();
    QJsonObject verify = run("verify", 0);
    EXPECT_TRUE(verify.value(QStringLiteral("accepted")).toBool());
    EXPECT_EQ(verify.value(QStringLiteral("errors")).toInt(), 0);
    EXPECT_EQ(verify.value(QStringLiteral("integrity"))[QStringLiteral("passed")].toArray().size(), 2);
    EXPECT_EQ(jsonSchemaViolations(verify, schema()), QStringList());

    // A flipped byte in the file's zlib stream: the installer refuses the
    // file, and the package's digest no longer matches its integrity chunk.
    const QJsonObject file = chunkOf(verify, QStringLiteral("/rootfs/etc/motd"));
    QByteArray bytes = Sandbox::readBytes(package());
    const qint64 at = file.value(QStringLiteral("payloadOffset")).toInteger() + 14;
    // The XOR turns over a single bit, so the byte is sure to differ while the package keeps its
    // length and its offsets.
    bytes[at] = char(bytes[at] ^ 0x40);
    ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    verify = run("verify", 1);
    EXPECT_FALSE(verify.value(QStringLiteral("accepted")).toBool());
    EXPECT_TRUE(verify.value(QStringLiteral("integrity"))[QStringLiteral("error")].toString().startsWith(
        QStringLiteral("SHA-256 mismatch: the package is damaged")));
    QStringList seen;
    // Folds each finding into "severity name offset". A finding about the whole package has no
    // name and no offset, which gives "error  -1" with two spaces.
    for (const QJsonValue &f : verify.value(QStringLiteral("findings")).toArray())
        seen << QStringLiteral("%1 %2 %3")
                    .arg(f[QStringLiteral("severity")].toString(), f[QStringLiteral("name")].toString())
                    .arg(f[QStringLiteral("offset")].toInteger(-1));
    EXPECT_EQ(seen, QStringList({QStringLiteral("error  -1"),
                                 QStringLiteral("error /rootfs/etc/motd %1").arg(file[QStringLiteral("offset")].toInteger())}));
    // The key must be there and hold null: a missing key would read as undefined, for which
    // isNull() is false.
    EXPECT_TRUE(chunkOf(verify, QStringLiteral("/rootfs/etc/motd"))[QStringLiteral("sha256")].isNull());
    EXPECT_EQ(jsonSchemaViolations(verify, schema()), QStringList());
}

// A package that cannot be read still gets a document, with the reason.
TEST_F(JsonReportTest, AnUnreadablePackageGetsADocumentWithTheReason)
{
    const QString missing = sandbox.path(QStringLiteral("missing.pkg"));
    const QString empty = sandbox.path(QStringLiteral("empty.pkg"));
    const QString later = sandbox.path(QStringLiteral("split.pkg.002"));
    ASSERT_TRUE(Sandbox::writeFile(empty, QByteArray()));
    // At 64 bytes this is longer than the 16-byte lead-in, so the refusal has to come from the
    // name ending in .002 and not from the length.
    ASSERT_TRUE(Sandbox::writeFile(later, QByteArray(64, 'x')));
    struct Case {
        QString path;
        QString reason;
        int volumes;
    };
    const Case cases[] = {
        {missing, missing + QStringLiteral(": cannot open the package (or one of its volumes)"), 0},
        {empty, QStringLiteral("the package is shorter than its 16-byte lead-in"), 1},
        {later, later + QStringLiteral(": a later volume; give the first one, ") + sandbox.path(QStringLiteral("split.pkg.001")), 1},
    };
    for (const Case &c : cases) {
        for (const char *command : {"list", "verify"}) {
            // Calls the tool directly, since run() insists on empty standard error and strips the
            // directory that the expected reasons and paths contain here.
            const ToolRun r = runTool({QLatin1String(command), QStringLiteral("--json"), c.path});
            EXPECT_EQ(r.status, 1) << command;
            // verify --json keeps standard error free; list repeats the reason there.
            EXPECT_EQ(r.err, QLatin1String(command) == QLatin1String("list")
                                 ? QStringLiteral("vex-pkg-tool: ") + c.reason + QLatin1Char('\n') : QString());
            const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
            EXPECT_EQ(jsonSchemaViolations(doc, schema()), QStringList()) << command;
            // The default of true makes a missing key fail the check instead of passing as false.
            EXPECT_FALSE(doc.value(QStringLiteral("readable")).toBool(true));
            EXPECT_EQ(doc.value(QStringLiteral("damage")).toArray(), QJsonArray{c.reason});
            EXPECT_EQ(doc.value(QStringLiteral("package"))[QStringLiteral("path")].toString(), c.path);
            EXPECT_EQ(doc.value(QStringLiteral("package"))[QStringLiteral("volumes")].toArray().size(), c.volumes);
            if (QLatin1String(command) == QLatin1String("verify")) {
                EXPECT_FALSE(doc.value(QStringLiteral("accepted")).toBool(true));
                // With no findings, [0] yields an undefined value and so an empty string, which
                // fails the comparison without a crash.
                EXPECT_EQ(doc.value(QStringLiteral("findings"))[0][QStringLiteral("message")].toString(), c.reason);
            }
        }
    }
}

} // namespace
