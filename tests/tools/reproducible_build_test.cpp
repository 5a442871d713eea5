/*
 * Builds one manifest twice and compares the packages byte by byte, to show that SOURCE_DATE_EPOCH
 * alone makes a build repeatable. SetUp writes the sources and the manifest, buildTo runs the tool
 * and keeps its error text in lastErr, and firstDifference compares two results. The list in
 * sources is shared: touchSources moves the times of everything in it between two builds, so a
 * modification time that reached the package would show up as a differing byte.
 */
#include "support/test_pki.h"
#include "tools/tool_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

// 2023-11-14 22:13:20 UTC.
const char Epoch[] = "1700000000";

class ReproducibleBuildTest : public ToolTest
{
protected:
    // The base class's sandbox is constructed first, so its root exists by the time this member
    // needs it.
    TestPki pki{sandbox.root(), true};

    void SetUp() override
    {
        ASSERT_TRUE(pki.ok());
        QByteArray data;
        // 65536 is a multiple of 256, so the pattern starts afresh at each piece: three full
        // pieces and 3392 bytes left over.
        for (int i = 0; i < 200000; ++i)
            data.append(char(i % 256)); // equal 64 KiB pieces: each still gets its own vector
        QByteArray samples;
        for (int i = 0; i < 30000; ++i)
            samples.append(char(i * 7 % 251));
        // The two directories are listed with the files because a tar archive records their times
        // as well.
        sources = {writeSource(QStringLiteral("data"), data), writeSource(QStringLiteral("samples.raw"), samples),
                   writeSource(QStringLiteral("tree/a"), "a\n"), writeSource(QStringLiteral("tree/sub/b"), "b\n"),
                   src(QStringLiteral("tree/sub")), src(QStringLiteral("tree"))};
        for (const char *name : {"pre.sh", "clean.sh", "post.sh"})
            sources << writeSource(QLatin1String(name), "#!/bin/sh\nexit 0\n");
        // No creation date or time: they come from the clock.
        manifest = writeManifest(
            QStringLiteral("  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
                           "  <script name=\"clean.sh\" source=\"src/clean.sh\"/>\n"
                           "  <script name=\"post.sh\" source=\"src/post.sh\"/>\n"
                           "  <file source=\"src/data\" destination=\"/rootfs/data\" cipher=\"blowfish\"/>\n"
                           "  <file source=\"src/samples.raw\" destination=\"/rootfs/samples\" compression=\"flac\""
                           " cipher=\"des\"/>\n"
                           "  <tar source=\"src/tree\" destination=\"/rootfs\" compression=\"gzip\"/>\n"),
            QStringLiteral("  <header type=\"2\"/>\n"));
    }

    // Every source (and the tree's directories) modified at `seconds`.
    void touchSources(qint64 seconds)
    {
        for (const QString &path : sources)
            setTimes(path, seconds);
    }

    // A gtest ASSERT cannot stand in a function that returns a value, so a failed build is
    // recorded with EXPECT and the read still follows.
    QByteArray buildTo(const QString &name, const QStringList &extra = {})
    {
        const ToolRun run = runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package(name)}
                                    + extra);
        EXPECT_EQ(run.status, 0) << str(run.err);
        lastErr = run.err;
        return Sandbox::readBytes(package(name));
    }

    // The byte comparison needs a key that signs the same input the same way twice. The key named
    // direct does not, and draws the warning checked at the end.
    QStringList rsaSigned() const
    {
        return {QStringLiteral("--sign-key"), pki.key(QStringLiteral("rsa")), QStringLiteral("--sign-cert"),
                pki.cert(QStringLiteral("rsa"))};
    }

    // Gives -1 for equal arrays. When one is the beginning of the other, the answer is the shorter
    // length: "ab" against "abc" gives 2.
    static qint64 firstDifference(const QByteArray &a, const QByteArray &b)
    {
        for (qint64 i = 0; i < qMin(a.size(), b.size()); ++i) {
            if (a.at(i) != b.at(i))
                return i;
        }
        return a.size() == b.size() ? -1 : qMin(a.size(), b.size());
    }

    QStringList sources;
    QString manifest;
    QString lastErr;
};

TEST_F(ReproducibleBuildTest, TwoBuildsWithSourceDateEpochAreByteIdentical)
{
    sandbox.setEnv("SOURCE_DATE_EPOCH", QLatin1String(Epoch));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    touchSources(now);
    const QByteArray first = buildTo(QStringLiteral("first.pkg"), rsaSigned());
    EXPECT_EQ(lastErr, QString());
    // The sources touched an hour later, a second later: times after the epoch do not show.
    touchSources(now + 3600);
    // Lets the clock reach another second, so a time taken from it during the build would differ
    // between the two packages.
    QThread::sleep(1);
    const QByteArray second = buildTo(QStringLiteral("second.pkg"), rsaSigned());
    // The data file is encrypted but not compressed, so a real package is larger than its 200000
    // bytes. Without this, two empty reads would count as identical.
    ASSERT_GT(first.size(), 200000);
    EXPECT_EQ(firstDifference(first, second), -1);

    // The clock's moment in UTC, for the header and for every file's time.
    const ToolRun list = runTool({QStringLiteral("list"), package(QStringLiteral("first.pkg")), QStringLiteral("--json")});
    const QJsonObject document = QJsonDocument::fromJson(list.out.toUtf8()).object();
    // The header shows whole minutes: the 20 seconds of 22:13:20 are dropped.
    EXPECT_EQ(document.value(QStringLiteral("header"))[QStringLiteral("created")].toString(),
              QStringLiteral("2023-11-14T22:13:00"));
    for (const QJsonValue &c : document.value(QStringLiteral("chunks")).toArray()) {
        if (c[QStringLiteral("kind")].toString() != QLatin1String("file"))
            continue;
        EXPECT_EQ(c[QStringLiteral("date")].toString() + QLatin1Char(' ') + c[QStringLiteral("time")].toString(),
                  QStringLiteral("11/14/2023 22:13"));
        EXPECT_FALSE(c[QStringLiteral("sha256")].isNull()) << "decrypts with the derived vectors";
    }
    const ToolRun verify = runTool({QStringLiteral("verify"), package(QStringLiteral("first.pkg")),
                                    QStringLiteral("--keyring"), pki.keyring()});
    EXPECT_EQ(verify.status, 0) << str(verify.err);
}

TEST_F(ReproducibleBuildTest, OnlyWithSourceDateEpochAndOnlyAWellFormedOne)
{
    // Without it the cipher vectors are random.
    EXPECT_NE(firstDifference(buildTo(QStringLiteral("a.pkg")), buildTo(QStringLiteral("b.pkg"))), -1);

    // A word, a sign, an exponent, and a number that is all digits and fits 64 bits but is still
    // refused for its size.
    for (const char *malformed : {"soon", "-5", "1e9", "99999999999999"}) {
        sandbox.setEnv("SOURCE_DATE_EPOCH", QLatin1String(malformed));
        const ToolRun run = runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package()});
        EXPECT_EQ(run.status, 1) << malformed;
        EXPECT_TRUE(run.err.contains(QStringLiteral("SOURCE_DATE_EPOCH must be the seconds since 1970-01-01 (UTC)")))
            << str(run.err);
    }

    // An ECDSA key signs each time anew: the build says so.
    sandbox.setEnv("SOURCE_DATE_EPOCH", QLatin1String(Epoch));
    // buildTo expects status 0, so the differing signatures bring a warning and do not stop the
    // build.
    buildTo(QStringLiteral("ec.pkg"),
            {QStringLiteral("--sign-key"), pki.key(QStringLiteral("direct")), QStringLiteral("--sign-cert"),
             pki.cert(QStringLiteral("direct"))});
    EXPECT_TRUE(lastErr.contains(QStringLiteral("warning: SOURCE_DATE_EPOCH: this key's signatures differ"))) << str(lastErr);
}

} // namespace
