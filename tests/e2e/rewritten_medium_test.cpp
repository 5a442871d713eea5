// A medium that serves other bytes once the installer has checked them: the
// package is rewritten between the whole first pass and the install (by the
// "mount" stand-in, the first command an update of type 3 starts after the
// check), and damaged packages, with and without the first pass.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"
#include "package/block_table.h"
#include "package/chunk_framing.h"
#include "package/volume_names.h"
#include "support/test_pki.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"

using namespace e2e;

namespace {

std::string str(const QString &text) { return text.toStdString(); }

// Every payload of `fill` (so that an attacker's copy has the same layout
// and valid MD5s), and a script recording that it ran.
PackageWriter update(const QString &record, char fill)
{
    PackageWriter w = packageOfType(3);
    w.addChunk(XML_CHUNK, "<pkg/>");
    // Larger than the blocks the reader keeps, so that the install reads the medium again.
    w.addChunk(MLO_CHUNK, sysFileBody(QByteArray(1000000, fill)));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("pre.sh"),
                                        shellScript("echo " + QByteArray(1, fill) + " >> " + record.toLatin1() + "\n")));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/app.bin"), QByteArray(1500000, fill), ext3(0644)));
    return w;
}

qint64 firstDifference(const QByteArray &a, const QByteArray &b)
{
    for (qint64 i = 0; i < qMin(a.size(), b.size()); ++i) {
        if (a[i] != b[i])
            return i;
    }
    return -1;
}

class RewrittenMedium : public ::testing::Test
{
protected:
    QTemporaryDir keys;
    TestPki pki{keys.path()};

    void SetUp() override { ASSERT_TRUE(pki.ok()); }

    // The package sealed and signed into `path` (volumes of `volumeSize`, 0: one file).
    QByteArray sealed(const PackageWriter &plain, const QString &path, qint64 volumeSize)
    {
        const QString in = keys.path() + QStringLiteral("/plain.pkg");
        EXPECT_TRUE(plain.writeTo(in));
        SigningIdentity identity;
        QString error;
        EXPECT_TRUE(identity.load(pki.key(QStringLiteral("signer")), pki.cert(QStringLiteral("signer")),
                                  pki.intermediate(), error));
        PackageSealer sealer(&identity);
        EXPECT_TRUE(sealer.seal(in, path, volumeSize)) << sealer.errorString().toStdString();
        QByteArray all;
        for (const QString &volume : sealer.volumes())
            all += Sandbox::readBytes(volume);
        return all;
    }

    // The block holding package offset `changed`.
    static qint64 blockOf(const QByteArray &package, qint64 changed)
    {
        const qint64 chunkOffset = PackageLeadInSize + framedSize(quint8(package[20]) | quint8(package[21]) << 8);
        const quint32 body = quint8(package[chunkOffset + 4]) | quint8(package[chunkOffset + 5]) << 8
            | quint32(quint8(package[chunkOffset + 6])) << 16;
        return (changed - framedSize(body)) / BlockTable::DefaultBlockSize;
    }

    // The log line a changed block at package offset `changed` gives.
    static QString blockLine(const QByteArray &package, qint64 changed)
    {
        const qint64 chunkOffset = PackageLeadInSize + framedSize(quint8(package[20]) | quint8(package[21]) << 8);
        const quint32 body = quint8(package[chunkOffset + 4]) | quint8(package[chunkOffset + 5]) << 8
            | quint32(quint8(package[chunkOffset + 6])) << 16;
        const qint64 chunkLength = framedSize(body);
        const qint64 block = (changed - chunkLength) / BlockTable::DefaultBlockSize;
        const qint64 start = block * BlockTable::DefaultBlockSize;
        return QStringLiteral("    SHA-256 mismatch: the package is damaged or changed at block %1 (offset %2)")
            .arg(block)
            .arg(start < chunkOffset ? start : start + chunkLength);
    }
};

TEST_F(RewrittenMedium, ChangedAfterTheCheckIsRefusedAtTheFirstChangedBlock)
{
    struct Case {
        const char *name;
        bool keyring;
        qint64 volumeSize;
        bool verifyFirst;
    };
    for (const Case &c : {Case{"one file, keyring", true, 0, true}, Case{"one file, no keyring", false, 0, true},
                          Case{"volume .002 rewritten, keyring", true, 65536, true},
                          Case{"volume .002 rewritten, no keyring", false, 65536, true},
                          Case{"one read of the medium, keyring", true, 0, false}}) {
        SCOPED_TRACE(c.name);
        E2eSandbox box;
        const QString record = box.path(QStringLiteral("scripts.txt"));
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        const QByteArray good = sealed(update(record, 'g'), pkg, c.volumeSize);
        // The attacker's bytes: the signed chunk kept, everything after it foreign.
        const QString plainForeign = keys.path() + QStringLiteral("/foreign-plain.pkg");
        ASSERT_TRUE(update(record, 'F').writeTo(plainForeign));
        const QByteArray foreignPlain = Sandbox::readBytes(plainForeign);
        const qint64 headerEnd = PackageLeadInSize + framedSize(quint8(good[20]) | quint8(good[21]) << 8);
        const qint64 chunkLength = good.size() - foreignPlain.size();
        const QByteArray foreign = good.left(headerEnd + chunkLength) + foreignPlain.mid(headerEnd);
        ASSERT_EQ(foreign.size(), good.size());
        qint64 changed = firstDifference(good, foreign);
        ASSERT_GT(changed, headerEnd + chunkLength);

        // The medium's second face: the whole file, or only the volume holding the first change.
        QString target = pkg;
        QByteArray served = foreign;
        if (c.volumeSize > 0) {
            target = volumeName(pkg, 2);
            served = foreign.mid(c.volumeSize, c.volumeSize);
            changed = c.volumeSize + firstDifference(good.mid(c.volumeSize), foreign.mid(c.volumeSize));
        }
        const QString servedPath = keys.path() + QStringLiteral("/served");
        ASSERT_TRUE(Sandbox::writeFile(servedPath, served));
        box.sandbox.addStandIn(QStringLiteral("mount"),
                               QStringLiteral("#!/bin/sh\n"
                                              "if [ ! -e \"$VEX_STANDIN_STATE/rewritten\" ]; then\n"
                                              "  : > \"$VEX_STANDIN_STATE/rewritten\"\n"
                                              "  cat '%1' > '%2'\n"
                                              "fi\n"
                                              "exec sh '%3/mount' \"$@\"\n")
                                   .arg(servedPath, target, StandIns::sourceBinDir()));
        if (c.keyring)
            box.sandbox.setEnv("VEX_KEYRING", pki.keyring());
        if (!c.verifyFirst)
            box.sandbox.setEnv("VEX_VERIFY_FIRST", QStringLiteral("0"));

        const RunResult result = box.install(c.volumeSize ? volumeName(pkg, 1) : pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")})
            << box.logLines(box.logFiles().value(0)).join('\n').toStdString() << box.calls().join('\n').toStdString();
        const QStringList log = box.logLines(QStringLiteral("001_error.log"));
        EXPECT_TRUE(QFile::exists(box.standIns.stateDir() + QStringLiteral("/rewritten")));
        EXPECT_EQ(log.contains(QStringLiteral("    SHA-256 OK")), c.verifyFirst) << log.join('\n').toStdString();
        // Blocks the reader still holds from before are the checked ones; the first block read again is refused.
        const QStringList refused = log.filter(QStringLiteral("SHA-256 mismatch: the package is damaged or changed at block "));
        ASSERT_EQ(refused.size(), 1) << log.join('\n').toStdString();
        EXPECT_GE(refused.first().section(QLatin1Char(' '), 12, 12).toLongLong(), blockOf(good, changed)) << str(refused.first());
        EXPECT_FALSE(Sandbox::readBytes(box.emmc(QStringLiteral("/boot/MLO"))).contains('F'));
        EXPECT_FALSE(Sandbox::readBytes(box.emmc(QStringLiteral("/rootfs/opt/app.bin"))).contains('F'));
        EXPECT_FALSE(Sandbox::readBytes(record).contains('F'));
    }
}

TEST_F(RewrittenMedium, DamagedBlockFailsBeforeAnythingRunsOrAtItsBlockWithOneRead)
{
    for (const bool verifyFirst : {true, false}) {
        SCOPED_TRACE(verifyFirst ? "first pass" : "one read");
        E2eSandbox box;
        const QString record = box.path(QStringLiteral("scripts.txt"));
        const QString pkg = box.path(QStringLiteral("update.pkg"));
        QByteArray bytes = sealed(update(record, 'g'), pkg, 0);
        // A byte of app.bin's payload, blocks after the boot loader and the script.
        const qint64 damaged = bytes.size() - 1000;
        bytes[damaged] = char(bytes[damaged] ^ 1);
        ASSERT_TRUE(Sandbox::writeFile(pkg, bytes));
        box.sandbox.setEnv("VEX_KEYRING", pki.keyring());
        if (!verifyFirst)
            box.sandbox.setEnv("VEX_VERIFY_FIRST", QStringLiteral("0"));

        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 1);
        const QStringList log = box.logLines(QStringLiteral("001_error.log"));
        EXPECT_TRUE(log.contains(blockLine(bytes, damaged))) << log.join('\n').toStdString();
        if (verifyFirst) {
            // Refused under "Verifying": no command, no script, no write.
            EXPECT_EQ(box.calls(), QStringList());
            EXPECT_FALSE(QFile::exists(record));
            EXPECT_FALSE(QFile::exists(box.emmc(QStringLiteral("/boot/MLO"))));
        } else {
            // The blocks before it did their work; the damaged file is not completed.
            EXPECT_EQ(Sandbox::readBytes(box.emmc(QStringLiteral("/boot/MLO"))), QByteArray(1000000, 'g'));
            EXPECT_EQ(Sandbox::readBytes(record), "g\n");
            EXPECT_NE(Sandbox::readBytes(box.emmc(QStringLiteral("/rootfs/opt/app.bin"))), QByteArray(1500000, 'g'));
        }
    }
}

} // namespace
