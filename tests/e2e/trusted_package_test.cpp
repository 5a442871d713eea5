// Packages with an integrity chunk, signed or not, on devices with and
// without a keyring: accepted ones install as before, refused ones touch nothing.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"
#include "support/test_pki.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"

#include <QDateTime>
#include <QDirIterator>
#include <QMap>

using namespace e2e;

namespace {

// Every script records that it ran.
PackageWriter systemUpdate(const QString &record)
{
    // In the shell, $0 is the script's own path, so each run adds one line to the record. The file
    // comes into being with the first script that runs, which lets a test prove that none did by
    // its absence.
    const QByteArray log = "echo \"$0\" >> " + record.toLatin1() + "\n";
    PackageWriter w = packageOfType(2);
    w.addChunk(XML_CHUNK, "<pkg/>");
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"), shellScript(log)));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("clean.sh"), shellScript(log)));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), shellScript(log)));
    // The directory comes before the file and the link, whose paths lie inside it.
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/etc"), ext3(0755)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/etc/version"), QByteArray(3000, 'v'), ext3(0644)));
    w.addChunk(LINK_CHUNK, linkBody(QStringLiteral("/rootfs/etc/current"), QStringLiteral("version")));
    return w;
}

// Paths, kinds, modes and contents under a directory (the install log aside),
// with `sandboxRoot` in link targets written "{root}".
QMap<QString, QByteArray> snapshot(const QString &root, const QString &sandboxRoot = QString())
{
    // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
    // returned the entries in.
    QMap<QString, QByteArray> tree;
    // Hidden brings in dot files and System brings in broken links and special files, which would
    // otherwise be missing from the comparison. The iterator doesn't follow links to directories,
    // so a link is recorded as a link.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The key starts with the slash after the root, as in "/rootfs/etc", so trees from
        // different sandboxes get the same keys.
        const QString relative = path.mid(root.size());
        // The trailing slash matters: files in the log directory are left out, but the directory
        // itself stays in the snapshot.
        if (relative.startsWith(QLatin1String("/update/LOG/")))
            continue;
        // The link's own mode is needed here; following it would describe the target and fail on a
        // dangling link.
        const struct stat info = E2eSandbox::lstatOf(path);
        // The octal number holds the file type as well as the permissions: a regular file with
        // 0644 gives "100644", a directory with 0755 gives "40755". A file replaced by a directory
        // therefore shows up too.
        QByteArray entry = QByteArray::number(info.st_mode, 8);
        if (S_ISREG(info.st_mode))
            entry += ' ' + Sandbox::readBytes(path);
        else if (S_ISLNK(info.st_mode))
            entry += ' ' + QFile::encodeName(sandboxRoot.isEmpty() ? QFile::symLinkTarget(path)
                                                                    : QFile::symLinkTarget(path).replace(sandboxRoot, QStringLiteral("{root}")));
        tree.insert(relative, entry);
    }
    return tree;
}

// The list is taken by value, so the caller keeps its full log for the checks on the integrity
// lines. What is left should read the same for a sealed and an unsealed package.
QStringList withoutIntegrityLines(QStringList lines, const QString &sandboxRoot)
{
    lines.replaceInStrings(sandboxRoot, QStringLiteral("{root}"));
    lines.removeIf([](const QString &l) {
        // Lines that go on with a length, signer or path are matched by their start; the bare
        // SHA-256 line is matched whole.
        return l.startsWith(QLatin1String("    covered length: ")) || l == QLatin1String("    SHA-256 OK")
            || l.startsWith(QLatin1String("    signature ")) || l.startsWith(QLatin1String("    keyring '"))
            || l.startsWith(QLatin1String("    found "));
    });
    return lines;
}

// Holds one set of test keys and certificates per test and builds packages in three forms: plain
// by writing them directly, sealed without a signature, and sealed with one.
class TrustedPackageRun : public ::testing::Test
{
protected:
    // Must stay declared before the PKI, whose initializer uses this directory's path. It lies
    // apart from the sandbox, so the unsealed copy written here can't appear in a snapshot.
    QTemporaryDir keys;
    TestPki pki{keys.path()};

    void SetUp() override { ASSERT_TRUE(pki.ok()); }

    // The package sealed (and signed by `signer`, if given) into `path`.
    void writeSealed(const PackageWriter &unsealed, const QString &path, const QString &signer = QString())
    {
        const QString plain = keys.path() + QStringLiteral("/plain.pkg");
        ASSERT_TRUE(unsealed.writeTo(plain));
        SigningIdentity identity;
        QString error;
        // With an empty signer no identity is loaded and the sealer gets a null pointer, which
        // yields an integrity chunk without a signature.
        if (!signer.isEmpty()) {
            ASSERT_TRUE(identity.load(pki.key(signer), pki.cert(signer), pki.intermediate(), error))
                << error.toStdString();
        }
        // The sealer is given a pointer to the local identity, so the identity has to be declared
        // first in order to outlive it.
        PackageSealer sealer(signer.isEmpty() ? nullptr : &identity);
        ASSERT_TRUE(sealer.seal(plain, path, 0)) << sealer.errorString().toStdString();
    }
};

// The unsealed run sets the expected tree and log, and both signed runs must match them once the
// integrity lines are removed. It shows that sealing changes what is logged but not what is
// installed.
TEST_F(TrustedPackageRun, SignedPackageInstallsAsItsUnsignedFormWithOrWithoutAKeyring)
{
    struct Run {
        const char *name;
        bool sealed;
        bool keyring;
    };
    QMap<QString, QByteArray> firstTree;
    QStringList firstLog;
    // The unsealed run has to stay first, because the later ones compare against the tree and log
    // it leaves in the two variables above.
    for (const Run &r : {Run{"unsealed, no keyring", false, false}, Run{"signed, no keyring", true, false},
                         Run{"signed, keyring", true, true}}) {
        SCOPED_TRACE(r.name);
        // A new sandbox for each run keeps an earlier install from hiding a missing file. Its root
        // differs each time, which is why paths are masked before comparing.
        E2eSandbox box;
        const QString record = box.path(QStringLiteral("scripts.txt"));
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        if (r.sealed) {
            writeSealed(systemUpdate(record), pkg, QStringLiteral("signer"));
        } else {
            ASSERT_TRUE(systemUpdate(record).writeTo(pkg));
        }
        if (r.keyring)
            box.sandbox.setEnv("VEX_KEYRING", pki.keyring());

        const QDateTime start = QDateTime::currentDateTime();
        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
        // Date mode 0 stamps with the clock, which may pass a minute between two runs.
        const QStringList log = maskNow(box.logLines(QStringLiteral("001_success.log")), start, QDateTime::currentDateTime());
        const QString root = box.sandbox.root();
        // An unsealed package without a keyring has nothing to check, so "OK." follows the heading
        // directly with no detail line between them.
        if (!r.sealed) {
            firstTree = snapshot(box.emmc(), root);
            firstLog = withoutIntegrityLines(log, root);
            EXPECT_EQ(log.mid(1, 2), QStringList({QStringLiteral("Verifying .pkg integrity..."), QStringLiteral("OK.")}));
            continue;
        }
        EXPECT_EQ(snapshot(box.emmc(), root), firstTree);
        expectLines(withoutIntegrityLines(log, root), firstLog);
        EXPECT_TRUE(log.contains(QStringLiteral("    SHA-256 OK")));
        // Without a keyring the signature is reported but not judged, and the install still
        // succeeds; with one, the same signer must be verified.
        EXPECT_TRUE(log.contains(r.keyring ? QStringLiteral("    signature OK, signer: CN=Test Signer,O=Vex Test")
                                           : QStringLiteral("    signature not checked (no keyring), signer: "
                                                            "CN=Test Signer,O=Vex Test")))
            << joined(log);
    }
}

// Each case breaks one condition and then compares the state before and after the install, so a
// refusal that comes too late, after a script, mount or file write, fails the test.
TEST_F(TrustedPackageRun, RefusedPackageRunsNoScriptChangesNoMountAndWritesOnlyTheLog)
{
    // The values index the keyrings array below, so both must keep the same order.
    enum Keyring { None, Trusted, Untrusted, Missing, BuiltIn };
    struct Case {
        const char *name;
        // An empty string differs from null: it gives a sealed package without a signature, while
        // a name gives a signed one.
        const char *signer; // nullptr: no integrity chunk
        Keyring keyring;
        // Applied to the finished package, after sealing, so the stored hash no longer fits the
        // bytes.
        std::function<void(QByteArray &)> damage;
        // Compared as the start of the log line, since some messages go on with details such as a
        // path.
        const char *reason;
    };
    const auto intact = [](QByteArray &) {};
    // The damaged payload runs without a keyring, which shows that the hash is checked even when
    // no signature is required.
    const Case cases[] = {
        {"damaged payload", "", None, [](QByteArray &b) { b[b.size() - 200] ^= 1; },
         "SHA-256 mismatch: the package is damaged"},
        {"cut", "signer", Trusted, [](QByteArray &b) { b.chop(40); }, "the package is "},
        {"unsigned", "", Trusted, intact, "the package is not signed; the keyring requires a signature"},
        {"no chunk", nullptr, Trusted, intact,
         "the package carries no integrity chunk; the keyring requires a signed package"},
        {"wrong CA", "signer", Untrusted, intact, "the signature does not verify against the keyring"},
        {"keyring missing", "signer", Missing, intact, "keyring '"},
        {"unsigned, the build's keyring in place", "", BuiltIn, intact,
         "the package is not signed; the keyring requires a signature"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E2eSandbox box;
        const QString record = box.path(QStringLiteral("scripts.txt"));
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        if (c.signer) {
            writeSealed(systemUpdate(record), pkg, QLatin1String(c.signer));
        } else {
            ASSERT_TRUE(systemUpdate(record).writeTo(pkg));
        }
        QByteArray bytes = Sandbox::readBytes(pkg);
        c.damage(bytes);
        ASSERT_TRUE(Sandbox::writeFile(pkg, bytes));
        // Missing names a file that is not created. BuiltIn sets no path, like None, and differs
        // by the keyring copied into the device's service directory below.
        const QString keyrings[] = {QString(), pki.keyring(), pki.otherKeyring(), box.path(QStringLiteral("none.pem")),
                                    QString()};
        box.sandbox.setEnv("VEX_KEYRING", keyrings[c.keyring]);
        if (c.keyring == BuiltIn) {
            ASSERT_TRUE(QFile::copy(pki.keyring(), box.emmc(QStringLiteral("/service/keyring.pem"))));
        }
        // Taken after the package and any built-in keyring are in place, so the installer is the
        // one thing left that can cause a difference. Both snapshots come from the same sandbox,
        // so link targets need no masking.
        const QMap<QString, QByteArray> emmcBefore = snapshot(box.emmc());
        const QMap<QString, QByteArray> tempBefore = snapshot(box.sandbox.temp());

        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_FALSE(QFile::exists(record)) << "a script ran";
        // The pattern needs a space after the command, so a bare "mount", which lists the mounts,
        // is allowed while mounting or unmounting something is not.
        EXPECT_EQ(box.calls().filter(QRegularExpression(QStringLiteral("^(u?mount) "))), QStringList());
        EXPECT_EQ(snapshot(box.emmc()), emmcBefore);
        EXPECT_EQ(snapshot(box.sandbox.temp()), tempBefore);
        ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")});
        const QStringList log = box.logLines(QStringLiteral("001_error.log"));
        // Stops before the fixed positions below are read from a log that is too short.
        ASSERT_GE(log.size(), 3) << joined(log);
        EXPECT_EQ(log.at(1), QStringLiteral("Verifying .pkg integrity..."));
        // The reason is the last detail line, directly above the closing "FAILED.".
        EXPECT_TRUE(log.at(log.size() - 2).startsWith(QStringLiteral("    ") + QLatin1String(c.reason))) << joined(log);
        EXPECT_EQ(log.last(), QStringLiteral("FAILED."));
    }
}

} // namespace
