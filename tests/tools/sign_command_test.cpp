#include "support/test_pki.h"
#include "tools/tool_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

class SignTest : public ToolTest
{
protected:
    TestPki pki{sandbox.root()};

    void SetUp() override
    {
        ASSERT_TRUE(pki.ok());
        writeSource(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
        QByteArray data;
        // 240000 bytes are more than three volumes of 65536, which the test with split packages
        // depends on.
        for (int i = 0; i < 240000; ++i)
            data.append(char(i * 31 % 251));
        writeSource(QStringLiteral("data"), data);
        manifest = writeManifest(QStringLiteral("  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
                                                "  <file source=\"src/data\" destination=\"/rootfs/data\"/>\n"));
    }

    // The tests set chain for the key named signer, to send the intermediate certificate along.
    // The one named direct verifies against the same keyring without it.
    QStringList signedBy(const QString &name, bool chain = false) const
    {
        QStringList args{QStringLiteral("--sign-key"), pki.key(name), QStringLiteral("--sign-cert"), pki.cert(name)};
        if (chain)
            args << QStringLiteral("--sign-chain") << pki.intermediate();
        return args;
    }

    // Returns the run unchecked, because the tests expect refusals as well as successes.
    ToolRun verifyWith(const QString &path, const QString &keyring)
    {
        return runTool({QStringLiteral("verify"), path, QStringLiteral("--keyring"), keyring});
    }

    // Without an integrity entry in the JSON, Qt's toObject gives an empty object and the lookups
    // that follow give empty values.
    QJsonObject integrityOf(const QString &path)
    {
        const ToolRun run = runTool({QStringLiteral("list"), path, QStringLiteral("--json")});
        EXPECT_EQ(run.status, 0) << str(run.err);
        return QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("integrity")).toObject();
    }

    QString manifest;
};

TEST_F(SignTest, BuildSignsAndVerifyNamesTheSigner)
{
    build(manifest, signedBy(QStringLiteral("signer"), true));
    ToolRun run = verifyWith(package(), pki.keyring());
    EXPECT_EQ(run.status, 0) << str(run.out);
    // Both lines are matched as one text, which also fixes their order: the digest comes before
    // the signature.
    EXPECT_TRUE(run.out.contains(QStringLiteral("integrity: SHA-256 OK\n"
                                                "integrity: signature OK, signer: CN=Test Signer,O=Vex Test\n")))
        << str(run.out);
    EXPECT_EQ(integrityOf(package()).value(QStringLiteral("signer")).toString(), QStringLiteral("CN=Test Signer,O=Vex Test"));
    // list has no keyring to judge by, so it names the signer and says that it was not checked.
    run = runTool({QStringLiteral("list"), package()});
    EXPECT_TRUE(run.out.contains(QStringLiteral(", signer CN=Test Signer,O=Vex Test (not checked)\n"))) << str(run.out);

    // The digest still holds under another keyring, so the normal output starts as usual and the
    // refusal goes to the error text.
    run = verifyWith(package(), pki.otherKeyring());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("integrity: covered length: ")));
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("integrity: the signature does not verify against the keyring"))) << str(run.err);

    // Unsigned: fine without a keyring, refused with one.
    build(manifest);
    // build writes to the same package() again, so from here on the file is the unsigned one.
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).status, 0);
    run = verifyWith(package(), pki.keyring());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("integrity: the package is not signed; the keyring requires a signature\n")))
        << str(run.err);
}

TEST_F(SignTest, SignRewritesEveryVolumeAndReSigns)
{
    // Built without integrity data, the package has the size that the signature must later report
    // as covered.
    build(manifest, {QStringLiteral("--no-integrity"), QStringLiteral("--volume-size"), QStringLiteral("64K")});
    const QString first = package(QStringLiteral("update.pkg.001"));
    const ToolRun listed = runTool({QStringLiteral("list"), first, QStringLiteral("--json")});
    // list is given the first volume but reports the size of the whole package, not of that file.
    const qint64 unsealedSize =
        QJsonDocument::fromJson(listed.out.toUtf8()).object().value(QStringLiteral("package"))[QStringLiteral("size")].toInteger();
    // More than three volumes' worth, so sign has several files to rewrite.
    ASSERT_GT(unsealedSize, 3 * 65536);
    EXPECT_EQ(verifyWith(first, pki.keyring()).status, 1);

    // Without -o the result takes the place of the input volumes.
    ToolRun run = runTool(QStringList{QStringLiteral("sign"), first} + signedBy(QStringLiteral("signer"), true));
    ASSERT_EQ(run.status, 0) << str(run.err);
    EXPECT_EQ(QFileInfo(first).size(), 65536); // still split at the same size
    EXPECT_FALSE(QFile::exists(package(QStringLiteral("update.pkg"))));
    run = verifyWith(first, pki.keyring());
    EXPECT_EQ(run.status, 0) << str(run.out);
    const QJsonObject once = integrityOf(first);
    // The covered length ends where the package ended before signing; the integrity data added
    // after it is not part of it.
    EXPECT_EQ(once.value(QStringLiteral("coveredLength")).toInteger(), unsealedSize);

    // Re-signing keeps the digest and changes the signer; -o leaves the input alone.
    const QByteArray before = Sandbox::readBytes(first);
    run = runTool(QStringList{QStringLiteral("sign"), first, QStringLiteral("-o"), package(QStringLiteral("copy.pkg")),
                              QStringLiteral("--volume-size"), QStringLiteral("0")}
                  + signedBy(QStringLiteral("direct")));
    // The refused option leaves no trace: the next call uses the same output name and succeeds.
    EXPECT_EQ(run.status, 2); // a volume size must be positive
    run = runTool(QStringList{QStringLiteral("sign"), first, QStringLiteral("-o"), package(QStringLiteral("copy.pkg"))}
                  + signedBy(QStringLiteral("direct")));
    ASSERT_EQ(run.status, 0) << str(run.err);
    EXPECT_EQ(Sandbox::readBytes(first), before);
    // No volume size was given for the copy, yet it is split too: the size is taken over from the
    // input.
    const QJsonObject twice = integrityOf(package(QStringLiteral("copy.pkg.001")));
    // The digest can stay the same because the old signature lies outside the covered length.
    EXPECT_EQ(twice.value(QStringLiteral("sha256")), once.value(QStringLiteral("sha256")));
    EXPECT_EQ(twice.value(QStringLiteral("coveredLength")), once.value(QStringLiteral("coveredLength")));
    EXPECT_EQ(twice.value(QStringLiteral("signer")).toString(), QStringLiteral("CN=Direct Signer,O=Vex Test"));
    EXPECT_EQ(verifyWith(package(QStringLiteral("copy.pkg.001")), pki.keyring()).status, 0);
}

// A certificate whose usages every device refuses: sign and build say so
// when they sign, in the words verify --keyring refuses the package with.
TEST_F(SignTest, SigningWithACertificateDevicesRefuseIsAWarning)
{
    const struct {
        const char *cert;
        const char *reason; // empty: the certificate may sign
    } cases[] = {
        {"encipher", "the signer's certificate is not for signing (key usage)"},
        {"server", "the signer's certificate is not for signing (no code signing usage)"},
        {"direct", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cert);
        const QString name = QLatin1String(c.cert);
        const QString warning = *c.reason ? QStringLiteral("vex-pkg-tool: warning: ") + pki.cert(name)
                + QStringLiteral(": every device refuses signatures made with this certificate: ")
                + QLatin1String(c.reason) + QLatin1Char('\n')
                                          : QString();
        build(manifest, {QStringLiteral("--no-integrity")});
        ToolRun run = runTool(QStringList{QStringLiteral("sign"), package()} + signedBy(name));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, warning);
        run = verifyWith(package(), pki.keyring());
        EXPECT_EQ(run.status, *c.reason ? 1 : 0);
        EXPECT_TRUE(run.err.startsWith(*c.reason ? QStringLiteral("integrity: ") + QLatin1String(c.reason) : QString()))
            << str(run.err);

        run = runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package(), QStringLiteral("--quiet")}
                      + signedBy(name));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, warning);
    }
}

TEST_F(SignTest, SignRefusesADamagedPackageAndLeavesItAlone)
{
    build(manifest);
    QByteArray bytes = Sandbox::readBytes(package());
    // One flipped bit leaves the length as it was, so the digest comparison has to catch the
    // damage.
    bytes[bytes.size() - 30] = char(bytes[bytes.size() - 30] ^ 1);
    ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    ToolRun run = runTool(QStringList{QStringLiteral("sign"), package()} + signedBy(QStringLiteral("direct")));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("SHA-256 mismatch: the package is damaged"))) << str(run.err);
    // The refusal must come before anything is written over the input.
    EXPECT_EQ(Sandbox::readBytes(package()), bytes);

    // A cut package is refused the same way.
    bytes.chop(100);
    // The flipped bit is still in these bytes, but now the shorter length has to be reported.
    ASSERT_TRUE(Sandbox::writeFile(package(), bytes));
    run = runTool(QStringList{QStringLiteral("sign"), package()} + signedBy(QStringLiteral("direct")));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("(cut or extended)"))) << str(run.err);
}

TEST_F(SignTest, SigningOptionsComeInPairs)
{
    const QStringList keyOnly{QStringLiteral("--sign-key"), pki.key(QStringLiteral("direct"))};
    EXPECT_EQ(runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package()} + keyOnly).status, 2);
    // A signature belongs to the integrity data, so asking to sign and to leave that data out is a
    // contradiction in the options.
    EXPECT_EQ(runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package(), QStringLiteral("--no-integrity")}
                      + signedBy(QStringLiteral("direct")))
                  .status,
              2);
    // No build has succeeded yet, so there is no package to sign. Status 2 shows that the options
    // are judged before the file matters.
    EXPECT_EQ(runTool(QStringList{QStringLiteral("sign"), package()} + keyOnly).status, 2);
    // A key that is not the certificate's.
    const ToolRun run = runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package(), QStringLiteral("--sign-key"),
                                 pki.key(QStringLiteral("direct")), QStringLiteral("--sign-cert"), pki.cert(QStringLiteral("signer"))});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("the key does not belong to the certificate"))) << str(run.err);
    // Holds for every build in this test: a refused one leaves no package behind.
    EXPECT_FALSE(QFile::exists(package()));
}

} // namespace

// For a fleet whose installer knows no block table: version 1 on request,
// from build and from sign; a device with a keyring refuses it.
TEST_F(SignTest, IntegrityVersionOneOnRequest)
{
    const QStringList one{QStringLiteral("--integrity-version"), QStringLiteral("1")};
    build(manifest, one + signedBy(QStringLiteral("signer"), true));
    EXPECT_EQ(integrityOf(package()).value(QStringLiteral("formatVersion")).toInt(), 1);
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).status, 0);
    ToolRun run = verifyWith(package(), pki.keyring());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("must be re-signed"))) << str(run.err);

    // sign re-signs as version 2 unless told otherwise.
    run = runTool(QStringList{QStringLiteral("sign"), package()} + signedBy(QStringLiteral("signer"), true));
    ASSERT_EQ(run.status, 0) << str(run.err);
    EXPECT_EQ(integrityOf(package()).value(QStringLiteral("formatVersion")).toInt(), 2);
    EXPECT_EQ(verifyWith(package(), pki.keyring()).status, 0);
    run = runTool(QStringList{QStringLiteral("sign"), package()} + one + signedBy(QStringLiteral("signer"), true));
    ASSERT_EQ(run.status, 0) << str(run.err);
    EXPECT_EQ(integrityOf(package()).value(QStringLiteral("formatVersion")).toInt(), 1);

    run = runTool({QStringLiteral("build"), manifest, QStringLiteral("-o"), package(), QStringLiteral("--integrity-version=3")});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("vex-pkg-tool: --integrity-version is 1 or 2, not '3'\n"))) << str(run.err);
}
