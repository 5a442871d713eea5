/*
 * Builds packages with the tool and checks the finished bytes. SetUp() writes the sources and a
 * manifest that mixes plain, empty, encrypted, compressed, tar and link entries, and fixes the
 * clock so that two builds can be compared. One test builds each package twice, once with
 * integrity data written during the build and once sealed afterwards, and expects identical files.
 * The other test compares the MD5 recorded for each file with one computed from its source.
 */
#include "support/test_pki.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"
#include "tools/tool_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <optional>

#include <sched.h>
#include <sys/statfs.h>

namespace {

// 2023-11-14 22:13:20 UTC: cipher vectors and times fixed, so builds compare.
const char Epoch[] = "1700000000";

// Byte i is i * step modulo 251: with step 7 the data runs 0, 7, 14 and so on, and byte 36 is 252
// % 251 = 1. The cycle of 251 bytes does not line up with blocks of a power of two, so misplaced
// blocks show. size * step has to fit in an int.
QByteArray pattern(int size, int step)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * step % 251);
    return data;
}

// Runs the calling thread, and the threads it starts, on one CPU while it lives.
class OneCore
{
public:
    OneCore()
    {
        saved = ::sched_getaffinity(0, sizeof(before), &before) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the first CPU this thread may already use. CPU 0 may be outside the allowed set,
        // and pinning to it would then fail.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        // True only if the old mask was read and the new one was accepted; the destructor restores
        // the mask only in that case.
        pinned = saved && ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCore()
    {
        if (pinned)
            (void)::sched_setaffinity(0, sizeof(before), &before); // the mask it had: accepted before
    }
    bool ok() const { return pinned; }

private:
    cpu_set_t before;
    bool saved = false;
    bool pinned = false;
};

class PackageBuilderTest : public ToolTest
{
protected:
    // The base class is constructed first, so sandbox already exists when its root is used here.
    TestPki pki{sandbox.root(), true};

    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running without keys.
        ASSERT_TRUE(pki.ok());
        sandbox.setEnv("SOURCE_DATE_EPOCH", QLatin1String(Epoch));
        // Beyond 1 MiB a plain payload's digest is filled in after the copy.
        writeSource(QStringLiteral("data"), pattern(1200000, 7));
        writeSource(QStringLiteral("empty"), QByteArray());
        // 70000 bytes are more than one volume of 65536, so the encrypted payload has to cross a
        // volume boundary.
        writeSource(QStringLiteral("secret"), pattern(70000, 13));
        writeSource(QStringLiteral("tree/a"), "a\n");
        manifest = writeManifest(QStringLiteral(
            "  <dir path=\"/rootfs/opt\" mode=\"0755\"/>\n"
            "  <file source=\"src/data\" destination=\"/rootfs/opt/data\" mode=\"0644\"/>\n"
            "  <file source=\"src/empty\" destination=\"/rootfs/opt/empty\" mode=\"0644\"/>\n"
            "  <file source=\"src/secret\" destination=\"/rootfs/opt/secret\" mode=\"0600\" cipher=\"blowfish\"/>\n"
            "  <file source=\"src/data\" destination=\"/rootfs/opt/packed\" mode=\"0644\" compression=\"zlib\"/>\n"
            "  <tar source=\"src/tree\" destination=\"/rootfs/opt\"/>\n"
            "  <link path=\"/rootfs/opt/current\" target=\"data\"/>\n"
            "  <file source=\"src/data\" destination=\"/rootfs/opt/again\" mode=\"0644\"/>\n"));
    }

    ToolRun buildTo(const QString &name, const QStringList &extra)
    {
        return runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package(name)} + extra);
    }

    // Every file of a package, in order: the single file or its volumes.
    QList<QByteArray> filesOf(const QString &name, qint64 volumeSize) const
    {
        // A volume size of 0 means one file under the plain name. Otherwise .001, .002 and so on
        // are read until a number is missing.
        QList<QByteArray> files;
        if (volumeSize == 0)
            return {Sandbox::readBytes(package(name))};
        for (int i = 1; QFile::exists(package(name) + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0'))); ++i)
            files << Sandbox::readBytes(package(name) + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0')));
        return files;
    }

    QString manifest;
};

// The integrity chunk is filled in as the package is written; the package
// must be the one that sealing the finished package afterwards gives.
TEST_F(PackageBuilderTest, IntegrityWrittenWhileBuildingMatchesSealingAfterwards)
{
    SigningIdentity rsa;
    QString error;
    ASSERT_TRUE(rsa.load(pki.key(QStringLiteral("rsa")), pki.cert(QStringLiteral("rsa")), QString(), error))
        << str(error);
    // The cases vary volumes, signing and the number of CPUs, since the result must depend on
    // neither the layout nor the timing of threads.
    const struct {
        const char *name;
        qint64 volumeSize;
        bool sign;
        bool oneCore;
    } cases[] = {
        {"single file", 0, false, false},
        {"volumes", 65536, false, false},
        {"signed volumes", 65536, true, false},
        {"signed, on one core", 0, true, true},
        {"volumes, on one core", 65536, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList options;
        if (c.volumeSize > 0)
            options << QStringLiteral("--volume-size") << QString::number(c.volumeSize);
        QStringList signing;
        if (c.sign)
            signing << QStringLiteral("--sign-key") << pki.key(QStringLiteral("rsa")) << QStringLiteral("--sign-cert")
                    << pki.cert(QStringLiteral("rsa"));
        // Pins only the build under test. reset() gives the CPUs back before the second build, and
        // the destructor does so if an ASSERT returns early.
        std::optional<OneCore> pin;
        if (c.oneCore) {
            pin.emplace();
            ASSERT_TRUE(pin->ok());
        }
        ToolRun run = buildTo(QStringLiteral("built.pkg"), options + signing);
        pin.reset();
        ASSERT_EQ(run.status, 0) << str(run.err);
        // The second package is built without integrity data and without the signing options; the
        // sealer below adds both, using the same key and certificate.
        run = buildTo(QStringLiteral("sealed.pkg"), options + QStringList{QStringLiteral("--no-integrity")});
        ASSERT_EQ(run.status, 0) << str(run.err);
        const QString first = c.volumeSize > 0 ? package(QStringLiteral("sealed.pkg.001")) : package(QStringLiteral("sealed.pkg"));
        PackageSealer sealer(c.sign ? &rsa : nullptr);
        // The sealer reads from the first file and writes back under the same package name, with
        // the same volume size as the build. Without an identity the package stays unsigned.
        ASSERT_TRUE(sealer.seal(first, package(QStringLiteral("sealed.pkg")), c.volumeSize)) << str(sealer.errorString());

        const QList<QByteArray> built = filesOf(QStringLiteral("built.pkg"), c.volumeSize);
        const QList<QByteArray> sealed = filesOf(QStringLiteral("sealed.pkg"), c.volumeSize);
        // The loop below indexes both lists by the size of the first, so the counts have to match.
        ASSERT_EQ(built.size(), sealed.size());
        // The manifest stores the 1200000 bytes of data twice uncompressed, which alone fills more
        // than 36 volumes. More than 5 is enough to show that the package was split.
        EXPECT_GT(built.size(), c.volumeSize > 0 ? 5 : 0);
        for (int i = 0; i < built.size(); ++i)
            EXPECT_TRUE(built.at(i) == sealed.at(i)) << "file " << i + 1 << " differs";
        EXPECT_EQ(runTool({QStringLiteral("verify"), c.volumeSize > 0 ? package(QStringLiteral("built.pkg.001"))
                                                                      : package(QStringLiteral("built.pkg"))})
                      .status,
                  0);
    }
}

// Each file chunk carries the MD5 of its source, whether the tool copied it
// in the kernel, or through its own buffer when the source lies on another
// file system, or encoded it.
TEST_F(PackageBuilderTest, EveryFileCarriesItsSourcesMd5)
{
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/vex-builder-XXXXXX"));
    struct statfs here {};
    struct statfs there {};
    // Both directories must exist before their types are compared. If the types are equal, the
    // test is skipped, as nothing would show that the copy crosses file systems.
    if (!elsewhere.isValid() || ::statfs(QFile::encodeName(sandbox.root()).constData(), &here) != 0
        || ::statfs(QFile::encodeName(elsewhere.path()).constData(), &there) != 0 || here.f_type == there.f_type)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const QByteArray far = pattern(1300000, 11);
    ASSERT_TRUE(Sandbox::writeFile(elsewhere.path() + QStringLiteral("/far"), far));
    // Replaces the manifest from SetUp(). The far source is given by its absolute path, so it is
    // read from the other file system.
    manifest = writeManifest(QStringLiteral(
        "  <file source=\"src/data\" destination=\"/rootfs/data\"/>\n"
        "  <file source=\"src/empty\" destination=\"/rootfs/empty\"/>\n"
        "  <file source=\"%1/far\" destination=\"/rootfs/far\"/>\n"
        "  <file source=\"src/secret\" destination=\"/rootfs/secret\" cipher=\"des\"/>\n")
                                 .arg(elsewhere.path()));
    ASSERT_EQ(buildTo(QStringLiteral("update.pkg"), {}).status, 0);

    // Keyed by destination, with the plain content. For /rootfs/secret this means the MD5 is that
    // of the bytes before encryption.
    const QMap<QString, QByteArray> expected{{QStringLiteral("/rootfs/data"), pattern(1200000, 7)},
                                             {QStringLiteral("/rootfs/empty"), QByteArray()},
                                             {QStringLiteral("/rootfs/far"), far},
                                             {QStringLiteral("/rootfs/secret"), pattern(70000, 13)}};
    const ToolRun list = runTool({QStringLiteral("list"), package(), QStringLiteral("--json")});
    int files = 0;
    for (const QJsonValue &c : QJsonDocument::fromJson(list.out.toUtf8()).object().value(QStringLiteral("chunks")).toArray()) {
        // The list also holds chunks that are not files, and these are passed over.
        if (c[QStringLiteral("kind")].toString() != QLatin1String("file"))
            continue;
        const QString destination = c[QStringLiteral("destination")].toString();
        EXPECT_EQ(c[QStringLiteral("md5")].toString(),
                  QString::fromLatin1(QCryptographicHash::hash(expected.value(destination), QCryptographicHash::Md5).toHex()))
            << str(destination);
        ++files;
    }
    // Without this count the test would pass if the list were empty or its JSON could not be
    // parsed, since the loop would check nothing.
    EXPECT_EQ(files, expected.size());
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).status, 0);
}

} // namespace
