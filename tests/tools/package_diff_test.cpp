/*
 * Builds two packages from one manifest template and checks what the diff command says about them,
 * as JSON and as text. The template's upper-case words are replaced differently for each build,
 * and some source files change their content, so the set of differences is known in advance. The
 * exit status carries the verdict: 0 for no difference, 1 for differences and 2 when the
 * comparison could not be made. JSON results are also checked against the schema in the docs
 * directory, including the one for a failed run.
 */
#include "tool_fixture.h"

#include "support/json_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Both builds stamp the tar sources with this one time, so the time of writing cannot turn up as a
// difference between archive members.
constexpr qint64 SourceTime = 1719749100; // 2024-06-30

class DiffTest : public ToolTest
{
protected:
    // One package of every kind of entry; each replacement makes the second one.
    QString buildVariant(const QString &name, const QList<QPair<QString, QString>> &replacements,
                         const QByteArray &content, bool withMemberTwo)
    {
        // Sources are rewritten on every call, as both builds share one source directory. Those
        // that include `content` differ between the packages: with "a" and then "b, longer" both
        // digest and size change. The others are identical in both and must not be reported.
        writeSource(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
        writeSource(QStringLiteral("post.sh"), "#!/bin/sh\n" + content + "\n");
        writeSource(QStringLiteral("cond.sh"), "#!/bin/sh\nexit 0\n");
        writeSource(QStringLiteral("MLO"), "mlo " + content);
        writeSource(QStringLiteral("f.txt"), "f " + content);
        writeSource(QStringLiteral("g.txt"), "g");
        writeSource(QStringLiteral("v.txt"), "v");
        writeSource(QStringLiteral("t/one.txt"), "one " + content);
        // A second member left by an earlier call would otherwise end up in a package that is
        // meant to lack it.
        QFile::remove(src(QStringLiteral("t/two.txt")));
        if (withMemberTwo)
            writeSource(QStringLiteral("t/two.txt"), "two");
        // Stamping comes after the files are written and removed, because adding or removing an
        // entry also updates the time of the directory itself.
        for (const QString &path : {src(QStringLiteral("t/one.txt")), src(QStringLiteral("t/two.txt")), src(QStringLiteral("t"))})
            setTimes(path, SourceTime);
        // Upper-case words mark the places that vary, and the rest is the same in both packages.
        // GONE and NEWLINK stand for whole elements, so an empty replacement leaves the entry out
        // and the other build sees it as removed or added.
        QString entries = QStringLiteral(
            "  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
            "  <script name=\"clean.sh\" source=\"src/pre.sh\"/>\n"
            "  <script name=\"post.sh\" source=\"src/post.sh\"/>\n"
            "  <script name=\"cond.sh\" source=\"src/cond.sh\" condition=\"0\"/>\n"
            "  <sysfile kind=\"mlo\" source=\"src/MLO\"/>\n"
            "  <dir path=\"/rootfs/opt/a\" mode=\"0755\"/>\n"
            "  <dir path=\"/rootfs/opt/c\" mode=\"0755\" CONDITION/>\n"
            "  <dir path=\"/tarn_usr/r\" fat=\"FAT\"/>\n"
            "  <file source=\"src/f.txt\" destination=\"/rootfs/opt/a/f.txt\" mode=\"0644\" date=\"01/01/2024\" time=\"10:00\"/>\n"
            "  <file source=\"src/g.txt\" destination=\"/rootfs/opt/a/g.txt\" mode=\"0644\" date=\"DATE\" time=\"10:00\"/>\n"
            "  <file source=\"src/v.txt\" destination=\"/tarn_usr/r/v.txt\" date=\"01/01/2024\" time=\"10:00\"/>\n"
            "  GONE\n"
            "  <link path=\"/rootfs/opt/a/l\" target=\"TARGET\"/>\n"
            "  <link path=\"/rootfs/opt/a/owned\" target=\"f.txt\" uid=\"UID\"/>\n"
            "  NEWLINK\n"
            "  <tar source=\"src/t\" destination=\"/rootfs/opt/a\"/>\n");
        // Replacements run in order over text that earlier ones have already changed,
        // case-sensitively and at every occurrence. A value must therefore not contain a marker
        // that comes later in the list.
        for (const auto &[from, to] : replacements)
            entries.replace(from, to);
        // The header is a separate text, and its version is taken from the first pair by position,
        // not by key. VERSION must stay first in the list.
        const QString manifest = writeManifest(entries,
                                               QStringLiteral("  <header type=\"2\">\n"
                                                              "    <text index=\"1\">VERSION</text>\n"
                                                              "    <text index=\"2\">03/04/2021</text>\n"
                                                              "    <text index=\"3\">05:06</text>\n"
                                                              "  </header>\n")
                                                   .replace(QStringLiteral("VERSION"), replacements.value(0).second));
        const ToolRun run = runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package(name)});
        EXPECT_EQ(run.status, 0) << str(run.err);
        return package(name);
    }

    static QJsonValue schema()
    {
        // The path is joined from string literals at compile time. If the file cannot be opened,
        // the failure is recorded and an empty object is returned.
        QFile file(QStringLiteral(VEX_SOURCE_DIR "/docs/json-schema-diff-1.json"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }
};

TEST_F(DiffTest, NamesExactlyTheEntriesThatDiffer)
{
    const QString before = buildVariant(QStringLiteral("old.pkg"),
                                        {{"VERSION", "1.0"}, {"CONDITION", ""}, {"FAT", "archive"},
                                         {"DATE", "01/01/2024"}, {"TARGET", "f.txt"}, {"UID", "0"},
                                         {"GONE", "<file source=\"src/f.txt\" destination=\"/rootfs/opt/a/gone.txt\" date=\"01/01/2024\" time=\"10:00\"/>"},
                                         {"NEWLINK", ""}},
                                        "a", false);
    const QString after = buildVariant(QStringLiteral("new.pkg"),
                                       {{"VERSION", "1.1"}, {"CONDITION", "condition=\"0\""},
                                        {"FAT", "archive hidden"}, {"DATE", "02/02/2024"}, {"TARGET", "g.txt"}, {"UID", "5"},
                                        {"GONE", ""}, {"NEWLINK", "<link path=\"/rootfs/opt/a/new-link\" target=\"f.txt\"/>"}},
                                       "b, longer", true);
    // Comparing a package with itself sets the baseline: without it, a diff that reported
    // differences for any input could still return the expected status below.
    ASSERT_EQ(runTool({QStringLiteral("diff"), before, before}).status, 0);

    const ToolRun json = runTool({QStringLiteral("diff"), QStringLiteral("--json"), before, after});
    EXPECT_EQ(json.status, 1) << str(json.err);
    const QJsonObject document = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(jsonSchemaViolations(document, schema()), QStringList());
    QStringList seen;
    for (const QJsonValue &d : document.value(QStringLiteral("differences")).toArray()) {
        QStringList fields;
        for (const QJsonValue &f : d[QStringLiteral("fields")].toArray())
            fields << f[QStringLiteral("name")].toString();
        // Flattens a difference to "change kind path: fields", so one list comparison covers them
        // all. Field names are kept for changed entries only, and added or removed ones end after
        // the colon and space. A header has no path, which leaves a space before its colon.
        seen << QStringLiteral("%1 %2 %3: %4")
                    .arg(d[QStringLiteral("change")].toString(), d[QStringLiteral("kind")].toString(),
                         d[QStringLiteral("path")].toString(),
                         d[QStringLiteral("change")].toString() == QLatin1String("changed") ? fields.join(QLatin1Char(' '))
                                                                                               : QString());
    }
    // The comparison covers order as well as content, and an extra entry fails it too. Entries
    // that are equal in both packages, such as v.txt, the pre.sh script and directory a, must not
    // appear. The changed uid is listed under the field name owner.
    EXPECT_EQ(seen, QStringList({
                        "changed header : version",
                        "changed script /scripts/post.sh: sha256 size",
                        "changed system-file /boot/MLO: sha256 size",
                        "changed dir /rootfs/opt/c: condition",
                        "changed dir /tarn_usr/r: fat",
                        "changed member /rootfs/opt/a/one.txt: sha256 size",
                        "added member /rootfs/opt/a/two.txt: ",
                        "changed file /rootfs/opt/a/f.txt: sha256 size",
                        "changed file /rootfs/opt/a/g.txt: date",
                        "removed file /rootfs/opt/a/gone.txt: ",
                        "changed link /rootfs/opt/a/l: target",
                        "added link /rootfs/opt/a/new-link: ",
                        "changed link /rootfs/opt/a/owned: owner",
                    }));
    // The default of true makes a document without this key fail as well.
    EXPECT_FALSE(document.value(QStringLiteral("same")).toBool(true));

    const ToolRun text = runTool({QStringLiteral("diff"), before, after});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(text.out.startsWith(QStringLiteral("changed header: version 1.0 -> 1.1\n"))) << str(text.out);
    // A value with a space in it is printed in quotes, while the plain one before the arrow is
    // not.
    EXPECT_TRUE(text.out.contains(QStringLiteral("changed dir /tarn_usr/r: fat archive -> \"archive hidden\"\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("changed link /rootfs/opt/a/owned: owner 0:0 -> 5:0\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("removed file /rootfs/opt/a/gone.txt\n")));
}

TEST_F(DiffTest, APackageThatCannotBeReadIsTrouble)
{
    const QString missing = package(QStringLiteral("missing.pkg"));
    const ToolRun text = runTool({QStringLiteral("diff"), missing, missing});
    EXPECT_EQ(text.status, 2);
    // Trouble goes to the error stream alone, so a script reading standard output does not take a
    // message for a difference.
    EXPECT_EQ(text.out, QString());
    EXPECT_TRUE(text.err.startsWith(QStringLiteral("vex-pkg-tool: ") + missing + QStringLiteral(": cannot open")));
    const ToolRun json = runTool({QStringLiteral("diff"), QStringLiteral("--json"), missing, missing});
    EXPECT_EQ(json.status, 2);
    const QJsonObject document = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(jsonSchemaViolations(document, schema()), QStringList());
    // The same missing file is given for both sides, and each side is reported, so there are two
    // problems and not one.
    EXPECT_EQ(document.value(QStringLiteral("problems")).toArray().size(), 2);
    // A single package leaves nothing to compare with, and this wrong usage shares the status of
    // an unreadable package.
    EXPECT_EQ(runTool({QStringLiteral("diff"), missing}).status, 2);
}

} // namespace
