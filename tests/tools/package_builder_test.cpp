/*
 * Builds packages with every sort of payload the fixture sets up and checks the bytes that come
 * out. One test builds the same manifest twice in-process, then has the command-line tool build it
 * unsealed and seals that result, and compares the two routes. The other reads back the digests
 * that the tool lists for its file chunks. Both go through the fixture's manifest member, which
 * SetUp fills and a test may replace before it builds. Package names are turned into paths under
 * the sandbox, with numbered volumes when a volume size is given.
 */
#include "package/block_table.h"
#include "package/composite_file.h"
#include "package/package_integrity.h"
#include "support/test_pki.h"
#include "tools/build_clock.h"
#include "tools/manifest_reader.h"
#include "tools/package_builder.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"
#include "tools/tool_fixture.h"
#include "tools/tool_key_provider.h"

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

// The bytes repeat every 251 positions, because 251 is prime and neither 7, 11 nor 13 is a
// multiple of it. With step 7 they run 0, 7, 14 and so on, and position 36 gives 252 % 251 = 1.
// Different steps give different contents, so one source mistaken for another shows up. The
// product must stay within int: 1300000 * 11 is 14.3 million.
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
    // Takes the lowest CPU from the mask the thread already has, since CPU 0 need not be in it: a
    // mask of CPUs 2 and 3 becomes CPU 2 alone. Process id 0 means the calling thread, and threads
    // started later inherit its mask. A failed call leaves ok() false, so a test must check it
    // before relying on the pin.
    OneCore()
    {
        saved = ::sched_getaffinity(0, sizeof(before), &before) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned = saved && ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneCore()
    {
        // Restored only after a successful pin, as otherwise the mask was never changed and there
        // is nothing to undo.
        if (pinned)
            (void)::sched_setaffinity(0, sizeof(before), &before); // the mask it had: accepted before
    }
    bool ok() const { return pinned; }

private:
    // The mask found at construction, kept for the whole lifetime because the destructor puts it
    // back.
    cpu_set_t before;
    bool saved = false;
    bool pinned = false;
};

class PackageBuilderTest : public ToolTest
{
protected:
    TestPki pki{sandbox.root(), true};

    void SetUp() override
    {
        ASSERT_TRUE(pki.ok());
        sandbox.setEnv("SOURCE_DATE_EPOCH", QLatin1String(Epoch));
        // Beyond 1 MiB a plain payload's digest is filled in after the copy.
        writeSource(QStringLiteral("data"), pattern(1200000, 7));
        // An empty payload gives the copy and the digest a file without a single byte to read.
        writeSource(QStringLiteral("empty"), QByteArray());
        // At 70000 bytes this is longer than one 65536-byte block or volume, so the encrypted
        // payload has to cross at least one boundary of each.
        writeSource(QStringLiteral("secret"), pattern(70000, 13));
        writeSource(QStringLiteral("tree/a"), "a\n");
        // The same 1200000-byte source goes in twice plain and once compressed. The two plain
        // copies and the secret alone come to at least 2470000 bytes, which is 38 blocks of 65536
        // bytes. The cases with volumes and with a small bound depend on the package being that
        // long.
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
        QList<QByteArray> files;
        // Volumes are counted from .001 with three padded digits, and the loop ends at the first
        // number that has no file. A gap in the numbering would therefore hide the volumes after
        // it.
        if (volumeSize == 0)
            return {Sandbox::readBytes(package(name))};
        for (int i = 1; QFile::exists(package(name) + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0'))); ++i)
            files << Sandbox::readBytes(package(name) + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0')));
        return files;
    }

    // The build the tool runs, with a bound on the package's length that
    // leaves the integrity chunk too little room when it is small.
    bool buildWithBound(const QString &name, qint64 volumeSize, const SigningIdentity *signer, qint64 bound)
    {
        // Calls the builder classes directly, because the length bound is set on the
        // PackageBuilder object. The clock comes from SOURCE_DATE_EPOCH, which SetUp has fixed. A
        // fatal gtest assertion cannot be used in a function that returns a value, so failures are
        // recorded and returned as false, and the caller asserts on the result.
        BuildClock clock;
        Manifest parsed;
        QString error;
        if (!BuildClock::fromEnvironment(clock, error) || !ManifestReader::read(manifest, parsed, error, clock)) {
            ADD_FAILURE() << str(error);
            return false;
        }
        ToolKeyProvider key;
        PackageBuilder builder(key, clock);
        builder.setIntegrity(true, signer);
        builder.setLengthBound(bound);
        const bool ok = builder.build(parsed, package(name), volumeSize);
        EXPECT_TRUE(ok) << str(builder.errorString());
        return ok;
    }

    // The package's bytes outside its integrity chunk, and its block table;
    // `chunkEnd`: where the chunk ends.
    static void coveredOf(const QList<QByteArray> &files, const QString &first, QByteArray &covered, QByteArray &table,
                          qint64 *chunkEnd = nullptr)
    {
        // Offsets in the report count through the volumes as one stream, so the files are joined
        // before the chunk is cut out of them. The caller passes the first file's path, from which
        // CompositeFile opens the set. A failed assertion leaves only this helper, with the
        // outputs still empty and the failure recorded.
        QByteArray whole;
        for (const QByteArray &file : files)
            whole += file;
        CompositeFile in;
        in.setFileName(first);
        IntegrityReport report;
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        ASSERT_TRUE(PackageIntegrity::inspect(in, report)) << str(report.refusal);
        ASSERT_TRUE(report.table);
        covered = whole.left(report.chunkOffset) + whole.mid(report.chunkOffset + report.chunkLength);
        table = report.table->hashes;
        if (chunkEnd)
            *chunkEnd = report.chunkOffset + report.chunkLength;
    }

    QString firstFile(const QString &name, qint64 volumeSize) const
    {
        return volumeSize > 0 ? package(name + QStringLiteral(".001")) : package(name);
    }

    // Path of the manifest that both build helpers read at the time they are called, so a test can
    // assign another one before building.
    QString manifest;
};

// The integrity chunk is filled in as the package is written: its table
// must be the one that sealing the finished package afterwards computes,
// over the same bytes. A package longer than the place kept for the table
// is sealed afterwards, so it is that package byte for byte. Builds repeat
// byte for byte either way, but for ECDSA signatures, which differ each time.
TEST_F(PackageBuilderTest, IntegrityWrittenWhileBuildingMatchesSealingAfterwards)
{
    SigningIdentity rsa;
    QString error;
    ASSERT_TRUE(rsa.load(pki.key(QStringLiteral("rsa")), pki.cert(QStringLiteral("rsa")), QString(), error))
        << str(error);
    SigningIdentity ecdsa;
    ASSERT_TRUE(ecdsa.load(pki.key(QStringLiteral("direct")), pki.cert(QStringLiteral("direct")), QString(), error))
        << str(error);
    // The bound of 65536 is far below the real length. It spans a single block, while the package
    // needs at least 38 hashes of 32 bytes, so its table cannot fit the place kept. Each such case
    // has a twin without the bound, signed in the same way or unsigned.
    const struct {
        const char *name;
        qint64 volumeSize;
        const SigningIdentity *signer;
        bool oneCore;
        qint64 bound; // -1: the one the manifest gives
    } cases[] = {
        {"single file", 0, nullptr, false, -1},
        {"volumes", 65536, nullptr, false, -1},
        {"signed volumes", 65536, &rsa, false, -1},
        {"signed, on one core", 0, &rsa, true, -1},
        {"ECDSA-signed", 0, &ecdsa, false, -1},
        {"volumes, on one core", 65536, nullptr, true, -1},
        {"too long for the place", 0, nullptr, false, 65536},
        {"signed volumes, too long for the place", 65536, &rsa, false, 65536},
        {"ECDSA-signed, too long for the place", 0, &ecdsa, false, 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList options;
        if (c.volumeSize > 0)
            options << QStringLiteral("--volume-size") << QString::number(c.volumeSize);
        // An optional lets the pin exist just for the cases that ask for it and end before the
        // tool and the sealer run. Leaving the loop body early through an assertion also restores
        // the mask.
        std::optional<OneCore> pin;
        if (c.oneCore) {
            pin.emplace();
            ASSERT_TRUE(pin->ok());
        }
        for (const QString &name : {QStringLiteral("built.pkg"), QStringLiteral("again.pkg")})
            ASSERT_TRUE(buildWithBound(name, c.volumeSize, c.signer, c.bound));
        pin.reset();
        const ToolRun run = buildTo(QStringLiteral("sealed.pkg"), options + QStringList{QStringLiteral("--no-integrity")});
        ASSERT_EQ(run.status, 0) << str(run.err);
        // The input is named by its first file, .001 for volumes, while the output is given as the
        // base name with the volume size. The sealed package replaces the unsealed one under the
        // same name.
        PackageSealer sealer(c.signer);
        ASSERT_TRUE(sealer.seal(firstFile(QStringLiteral("sealed.pkg"), c.volumeSize), package(QStringLiteral("sealed.pkg")),
                                c.volumeSize))
            << str(sealer.errorString());

        const QList<QByteArray> built = filesOf(QStringLiteral("built.pkg"), c.volumeSize);
        const QList<QByteArray> sealed = filesOf(QStringLiteral("sealed.pkg"), c.volumeSize);
        EXPECT_GT(built.size(), c.volumeSize > 0 ? 5 : 0);
        const bool repeats = c.signer != &ecdsa;
        if (repeats) {
            EXPECT_TRUE(built == filesOf(QStringLiteral("again.pkg"), c.volumeSize));
        }
        // Whole files can be compared only when both routes end in sealing afterwards and the
        // signature repeats. Otherwise the integrity chunks differ in length or signature, and a
        // different length also moves the volume boundaries. The joined bytes outside the chunk
        // and the block tables are compared instead.
        if (c.bound >= 0 && repeats) {
            ASSERT_EQ(built.size(), sealed.size());
            for (int i = 0; i < built.size(); ++i)
                EXPECT_TRUE(built.at(i) == sealed.at(i)) << "file " << i + 1 << " differs";
        } else {
            QByteArray builtCovered, builtTable, sealedCovered, sealedTable;
            qint64 chunkEnd = 0;
            coveredOf(built, firstFile(QStringLiteral("built.pkg"), c.volumeSize), builtCovered, builtTable, &chunkEnd);
            coveredOf(sealed, firstFile(QStringLiteral("sealed.pkg"), c.volumeSize), sealedCovered, sealedTable);
            EXPECT_TRUE(builtCovered == sealedCovered);
            // One 32-byte hash for every started block of 65536 bytes: 65536 bytes need one, 65537
            // need two, and 2470000 need (2470000 + 65535) / 65536 = 38.
            EXPECT_EQ(builtTable.size(), 32 * ((builtCovered.size() + 65535) / 65536));
            EXPECT_TRUE(builtTable == sealedTable);
            // Written once: the place kept is larger than the table needs.
            if (c.bound < 0) {
                // The ECDSA case with the small bound also reaches the outer branch, but it was
                // sealed afterwards and has no spare room, hence the condition.
                EXPECT_GT(built.join().size(), sealed.join().size());
                // The room left is zeros, and nothing else is accepted in it.
                QByteArray marked = built.join();
                EXPECT_EQ(marked.at(chunkEnd - 1), '\0');
                // Changes the last byte of the chunk, which lies in the spare room after the
                // signature. The joined bytes are written as a single file, even when the build
                // made volumes.
                marked[chunkEnd - 1] = '\1';
                ASSERT_TRUE(Sandbox::writeFile(package(QStringLiteral("marked.pkg")), marked));
                const ToolRun refused = runTool({QStringLiteral("verify"), package(QStringLiteral("marked.pkg"))});
                EXPECT_NE(refused.status, 0);
                // A non-zero status alone could have another cause, such as the missing keyring
                // for a signed package, so the message is looked for as well, on either stream.
                EXPECT_TRUE(refused.out.contains(QLatin1String("after its signature are not all zero"))
                            || refused.err.contains(QLatin1String("after its signature are not all zero")))
                    << str(refused.out + refused.err);
            }
        }
        QStringList verify{QStringLiteral("verify"), firstFile(QStringLiteral("built.pkg"), c.volumeSize)};
        if (c.signer)
            verify << QStringLiteral("--keyring") << pki.keyring();
        const ToolRun checked = runTool(verify);
        EXPECT_EQ(checked.status, 0) << str(checked.out + checked.err);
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
    // Compares file system types, not devices, so two separate mounts of one type count as the
    // same and the test is skipped. That happens when the sandbox itself lies on tmpfs.
    if (!elsewhere.isValid() || ::statfs(QFile::encodeName(sandbox.root()).constData(), &here) != 0
        || ::statfs(QFile::encodeName(elsewhere.path()).constData(), &there) != 0 || here.f_type == there.f_type)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const QByteArray far = pattern(1300000, 11);
    ASSERT_TRUE(Sandbox::writeFile(elsewhere.path() + QStringLiteral("/far"), far));
    manifest = writeManifest(QStringLiteral(
        "  <file source=\"src/data\" destination=\"/rootfs/data\"/>\n"
        "  <file source=\"src/empty\" destination=\"/rootfs/empty\"/>\n"
        "  <file source=\"%1/far\" destination=\"/rootfs/far\"/>\n"
        "  <file source=\"src/secret\" destination=\"/rootfs/secret\" cipher=\"des\"/>\n")
                                 .arg(elsewhere.path()));
    // The name has to be the one package() gives by default, because the list and verify runs
    // below call it without an argument.
    ASSERT_EQ(buildTo(QStringLiteral("update.pkg"), {}).status, 0);

    // The digests expected are those of the sources as written, so for the secret it is the plain
    // text that counts and not the DES output.
    const QMap<QString, QByteArray> expected{{QStringLiteral("/rootfs/data"), pattern(1200000, 7)},
                                             {QStringLiteral("/rootfs/empty"), QByteArray()},
                                             {QStringLiteral("/rootfs/far"), far},
                                             {QStringLiteral("/rootfs/secret"), pattern(70000, 13)}};
    const ToolRun list = runTool({QStringLiteral("list"), package(), QStringLiteral("--json")});
    int files = 0;
    for (const QJsonValue &c : QJsonDocument::fromJson(list.out.toUtf8()).object().value(QStringLiteral("chunks")).toArray()) {
        if (c[QStringLiteral("kind")].toString() != QLatin1String("file"))
            continue;
        const QString destination = c[QStringLiteral("destination")].toString();
        EXPECT_EQ(c[QStringLiteral("md5")].toString(),
                  QString::fromLatin1(QCryptographicHash::hash(expected.value(destination), QCryptographicHash::Md5).toHex()))
            << str(destination);
        ++files;
    }
    // Without this count a listing that is empty or cannot be parsed would pass, since the loop
    // would then check nothing.
    EXPECT_EQ(files, expected.size());
    EXPECT_EQ(runTool({QStringLiteral("verify"), package()}).status, 0);
}

} // namespace
