/*
 * Package files are built with PackageWriter, written into a sandbox and opened with Pkg, and the
 * result is checked from several sides: the return value, the verified flag, whether the package
 * file is still open, and the exact log text. PkgRun bundles the sandbox, reader and log for one
 * such run, and its lines() closes the log before reading it back. Later tests count chunks by
 * weight, feed truncated and altered bytes to one reused reader, and walk a split package whose
 * offsets pass 4 GiB.
 */
#include "package/pkg.h"

#include "core/install_log.h"
#include "core/paths.h"
#include "package/header_chunk.h"
#include "package/pkg_verifier.h"
#include "support/package_writer.h"
#include "support/log_lines.h"
#include "support/qt_print.h"
#include "support/sandbox.h"
#include "package/chunk_framing.h"
#include "package/volume_names.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Fails verification whatever the package holds, so a well-formed package can reach the failure
// branch.
class RefusingVerifier : public DoNothingVerifier
{
public:
    bool verify(CompositeFile &) override { return false; }
};

// One install's worth of state: a sandbox, a package file in it and a reader.
struct PkgRun {
    Sandbox sandbox;
    // With true the reader is built with a header object.
    // WithoutTheFixedHeaderObjectOneIsMadeOnDemand passes false and finds no header chunk before
    // opening.
    Pkg pkg{true, nullptr};
    DoNothingVerifier verifier;
    // Initialised from sandbox, so it has to stay declared after it; members are built in
    // declaration order.
    QString packagePath = sandbox.path(QStringLiteral("update.pkg"));

    // A failed write is recorded but does not stop the open that follows. The empty log name makes
    // the reader log to 001_error.log, the file that lines() reads.
    bool open(const PackageWriter &writer, bool firstInstall = false)
    {
        EXPECT_TRUE(writer.writeTo(packagePath));
        return pkg.openAndVerify(packagePath, QString(), verifier, firstInstall);
    }
    // Closes the log and returns its texts.
    QStringList lines()
    {
        // Closing comes first so that the file holds the whole log when it is read. A second call
        // is allowed and reads the same file again, as the split package test does.
        InstallLog::close(InstallLog::Suspended);
        return logTexts(LogDir() + QStringLiteral("/001_error.log"));
    }
    // What the log must start with. A first install writes one line, while a continued one writes
    // a rule of 49 dashes, a notice and the path, so the two modes differ in line count as well as
    // in text.
    QStringList openingLines(bool firstInstall) const
    {
        if (firstInstall)
            return {QLatin1String("First system install from file '") + packagePath + QLatin1Char('\'')};
        return {QString(49, QLatin1Char('-')), QStringLiteral("Continue installation."),
                QLatin1String("pkg file: ") + packagePath};
    }
    // The body runs before the members are destroyed, so the log is closed while the sandbox still
    // exists.
    ~PkgRun() { InstallLog::close(InstallLog::Suspended); }
};

// Fragments of the expected log. Tests join them to openingLines() and a tail of their own and
// compare the whole list, so an extra, missing or reordered line fails.
const QStringList VerifiedAndSearching{QStringLiteral("Verifying .pkg integrity..."), QStringLiteral("OK."),
                                       QStringLiteral("Searching for header chunk...")};
const QStringList HeaderExtracted{QStringLiteral("Extracting header chunk..."), QStringLiteral("OK.")};

PackageWriter headerPackage(quint8 major, quint8 minor)
{
    HeaderSpec spec;
    spec.installerLibMajor = major;
    spec.installerLibMinor = minor;
    spec.packageTypeCode = 3;
    PackageWriter writer;
    writer.addHeader(spec);
    return writer;
}

TEST(PkgTest, OpenAndVerifyLogsEachStep)
{
    for (bool firstInstall : {false, true}) {
        SCOPED_TRACE(firstInstall);
        PkgRun run;
        ASSERT_TRUE(run.open(headerPackage(7, 10), firstInstall));
        EXPECT_TRUE(run.pkg.isVerified());
        EXPECT_TRUE(run.pkg.packageFile().isOpen());
        // The 3 was put in the header by headerPackage(). It is read back through a free function,
        // so opening the package must have published it outside the Pkg object.
        EXPECT_EQ(packageTypeCode(), 3);
        EXPECT_EQ(run.lines(), run.openingLines(firstInstall) + VerifiedAndSearching + HeaderExtracted +
                                   QStringList{QLatin1String("File '") + run.packagePath +
                                               QLatin1String("' successfully opened and verified.")});
    }
}

TEST(PkgTest, OnlyInstallerMajorSevenIsAccepted)
{
    // Only the major number decides: 7.0 and 7.99 pass although they lie on either side of the
    // 7.10 named in the message, while 6.10 and 8.10 fail with the same minor as that version.
    const struct {
        quint8 major, minor;
        bool accepted;
    } cases[] = {{7, 0, true}, {7, 99, true}, {6, 10, false}, {8, 10, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
        PkgRun run;
        EXPECT_EQ(run.open(headerPackage(c.major, c.minor)), c.accepted);
        EXPECT_EQ(run.pkg.isVerified(), c.accepted);
        EXPECT_EQ(run.pkg.packageFile().isOpen(), c.accepted);
        if (!c.accepted) {
            // The version is stored in the header chunk, so the refusal can come only after
            // extraction has logged its OK.
            EXPECT_EQ(run.lines(), run.openingLines(false) + VerifiedAndSearching + HeaderExtracted +
                                       QStringList{QStringLiteral("pkg lib used to create this .pkg file (v%1.%2) is "
                                                                  "not compatibile with this application. It requires "
                                                                  "installer pkg lib v7.10)")
                                                       .arg(c.major)
                                                       .arg(c.minor)});
            EXPECT_TRUE(QFile::exists(LogDir() + QStringLiteral("/001_error.log")));
        }
    }
}

TEST(PkgTest, TheHeaderIsFoundBehindOtherChunks)
{
    PkgRun run;
    PackageWriter writer;
    // Bodies of 6 and 13 bytes lie ahead of the header. An odd length cannot end on an even
    // boundary, so the search depends on stepping over such a body correctly.
    writer.addChunk(XML_CHUNK, "<pkg/>").addChunk(FILE_CHUNK, QByteArray(13, 'f'));
    writer.addHeader();
    EXPECT_TRUE(run.open(writer));
}

TEST(PkgTest, WithoutTheFixedHeaderObjectOneIsMadeOnDemand)
{
    Sandbox sandbox;
    Pkg pkg(false, nullptr);
    DoNothingVerifier verifier;
    const QString path = sandbox.path(QStringLiteral("u.pkg"));
    ASSERT_TRUE(headerPackage(7, 1).writeTo(path));
    EXPECT_EQ(pkg.existingChunk(HEADER_CHUNK), nullptr);
    EXPECT_TRUE(pkg.openAndVerify(path, QString(), verifier, true));
    // There is no PkgRun here whose destructor would close the log, so the test closes the package
    // itself.
    pkg.close(InstallLog::Failed);
}

TEST(PkgTest, FailuresEndWithTheirOwnLines)
{
    struct Case {
        const char *label;
        PackageWriter writer;
        bool refuseVerification;
        QStringList tail; // lines after the opening lines
    };
    HeaderSpec oversized;
    // The header claims 40000 compat entries, far more than its body holds, so extraction has to
    // fail on the count.
    oversized.compatCountOverride = 40000;
    // The tails differ in how they end: a missing header stops the log at the search line with no
    // closing message, while a refused package and a bad header body both end with FAILED.
    Case cases[] = {
        {"no header chunk", PackageWriter().addChunk(XML_CHUNK, "x").addChunk(LINK_CHUNK, "l"), false,
         VerifiedAndSearching},
        {"only the lead-in", PackageWriter(), false, VerifiedAndSearching},
        {"verifier refuses", headerPackage(7, 10), true,
         {QStringLiteral("Verifying .pkg integrity..."), QStringLiteral("FAILED.")}},
        {"compatCount beyond the body", PackageWriter().addHeader(oversized), false,
         VerifiedAndSearching + QStringList{QStringLiteral("Extracting header chunk..."), QStringLiteral("FAILED.")}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.label);
        PkgRun run;
        RefusingVerifier refusing;
        // PkgRun::open() passes its own verifier, so this test writes and opens the package by
        // hand to be able to choose one.
        ASSERT_TRUE(c.writer.writeTo(run.packagePath));
        IPkgVerifier &verifier = c.refuseVerification ? static_cast<IPkgVerifier &>(refusing) : run.verifier;
        EXPECT_FALSE(run.pkg.openAndVerify(run.packagePath, QString(), verifier, false));
        EXPECT_FALSE(run.pkg.isVerified());
        EXPECT_FALSE(run.pkg.packageFile().isOpen());
        EXPECT_EQ(run.lines(), run.openingLines(false) + c.tail);
    }
}

TEST(PkgTest, AMissingPackageOrLogFailsTheOpen)
{
    PkgRun run;
    // The log is opened before the package, which is why a missing file still leaves two lines
    // behind.
    EXPECT_FALSE(run.pkg.openAndVerify(run.sandbox.path(QStringLiteral("missing.pkg")), QString(), run.verifier, true));
    EXPECT_EQ(run.lines(), (QStringList{QLatin1String("First system install from file '") +
                                            run.sandbox.path(QStringLiteral("missing.pkg")) + QLatin1Char('\''),
                                        QStringLiteral("Can't open .pkg file for reading.")}));

    PkgRun badLog;
    ASSERT_TRUE(headerPackage(7, 10).writeTo(badLog.packagePath));
    // The package is valid here. The log name with its parent directory step is the only thing
    // wrong, and it alone must make the open fail and leave no default log.
    EXPECT_FALSE(badLog.pkg.openAndVerify(badLog.packagePath, QStringLiteral("../x.log"), badLog.verifier, false));
    EXPECT_FALSE(badLog.pkg.isVerified());
    EXPECT_FALSE(QFile::exists(LogDir() + QStringLiteral("/001_error.log")));
}

TEST(PkgTest, CountChunksWeighsEachType)
{
    struct Case {
        const char *label;
        QList<quint32> types; // after the header
        // Sum of the chunk weights, the header adding 0. A file chunk weighs 2 and a link chunk 1,
        // which gives the 3 of the second case.
        int weighted;
        // Plain number of chunks including the header, so one more than the entries in types.
        int found;
    };
    // In the fourth case the script and the tar give 2 each, which leaves 2 of the 6 for the
    // directory and user kernel chunks together.
    const Case cases[] = {
        {"header and XML", {XML_CHUNK}, 0, 2},
        {"file and link", {FILE_CHUNK, LINK_CHUNK}, 3, 3},
        {"update files weigh nothing", {UPDATE_KERNEL_CHUNK, UPDATE_APP_CONFIG_CHUNK}, 0, 3},
        {"scripts and tars weigh two", {SCRIPT_CHUNK, TAR_CHUNK, DIR_CHUNK, USER_KERNEL_CHUNK}, 6, 5},
        {"unknown types weigh one", {20, 256}, 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PkgRun run;
        PackageWriter writer = headerPackage(7, 10);
        for (quint32 type : c.types)
            writer.addChunk(type, "body!");
        ASSERT_TRUE(run.open(writer));
        // Suspending and reopening the log first shows that counting also works on a resumed log.
        InstallLog::close(InstallLog::Suspended);
        ASSERT_TRUE(run.pkg.reopenLog());
        EXPECT_EQ(run.pkg.countChunks(), c.weighted);
        const QStringList lines = run.lines();
        // Only the last four lines are compared, so whatever opening and reopening logged before
        // them has no effect.
        EXPECT_EQ(lines.mid(lines.size() - 4), (QStringList{QStringLiteral("Counting total chunks number..."),
                                                     QStringLiteral("Searching for total chunk count..."),
                                                     QStringLiteral("    found %1 chunks.").arg(c.found),
                                                     QStringLiteral("OK.")}));
    }
}

TEST(PkgTest, CountChunksNeedsAVerifiedPackage)
{
    PkgRun run;
    const QString logName = QStringLiteral("001_error.log");
    // countChunks() logs its first line even without a package, so a log is opened by hand before
    // the first call.
    ASSERT_TRUE(InstallLog::open(logName));
    EXPECT_EQ(run.pkg.countChunks(), 0);
    ASSERT_TRUE(headerPackage(7, 10).addChunk(FILE_CHUNK, "f").writeTo(run.packagePath));
    // Reusing the name continues the same file: lines.first() below still has to be the line from
    // the count made before this open.
    ASSERT_TRUE(run.pkg.openAndVerify(run.packagePath, logName, run.verifier, false));
    // Closing drops the verified state and suspends the log. The log is then reopened, so the next
    // count returns 0 because of the package and still has somewhere to write.
    run.pkg.close(InstallLog::Suspended);
    EXPECT_FALSE(run.pkg.isVerified());
    ASSERT_TRUE(run.pkg.reopenLog());
    run.pkg.writeLog(QStringLiteral("after close"));
    EXPECT_EQ(run.pkg.countChunks(), 0);
    const QStringList lines = run.lines();
    EXPECT_EQ(lines.first(), QStringLiteral("Counting total chunks number..."));
    // The counting line is the last one: without a verified package the count ends before it logs
    // a search.
    EXPECT_EQ(lines.mid(lines.size() - 3),
              (QStringList{QLatin1String("File '") + run.packagePath + QLatin1String("' successfully opened and verified."),
                           QStringLiteral("after close"), QStringLiteral("Counting total chunks number...")}));
}

// Whatever the bytes, opening either succeeds or fails cleanly.
TEST(PkgTest, DamagedPackagesNeverCrashTheReader)
{
    HeaderSpec spec;
    spec.compatTable = {{1, "###"}, {2, "abc"}};
    PackageWriter good;
    good.addChunk(XML_CHUNK, "<x/>").addHeader(spec).addChunk(FILE_CHUNK, "payload");
    const QByteArray bytes = good.data();

    PkgRun run;
    // One Pkg serves every attempt, so each also tests that the one before left it usable. A
    // failing ASSERT_TRUE leaves only this lambda, and the loops go on.
    auto attempt = [&](const QByteArray &data) {
        ASSERT_TRUE(Sandbox::writeFile(run.packagePath, data));
        if (run.pkg.openAndVerify(run.packagePath, QStringLiteral("001_error.log"), run.verifier, false)) {
            (void)run.pkg.countChunks();
            run.pkg.close(InstallLog::Failed);
        }
        // Holds on both paths: a failed open has to close the file by itself, a successful one is
        // closed just above.
        EXPECT_FALSE(run.pkg.packageFile().isOpen());
    };
    // Runs from an empty file up to the full length, so the last attempt uses the undamaged
    // package.
    for (int length = 0; length <= bytes.size(); ++length)
        attempt(bytes.left(length));
    // Starts behind the 16-byte lead-in and changes one byte at a time. In the top byte of a
    // 32-bit length, 0xff gives a negative value when read as signed and 0x7f a huge positive one.
    for (int at = 16; at < bytes.size(); ++at)
        for (char value : {'\0', '\xff', '\x7f'}) {
            QByteArray damaged = bytes;
            damaged[at] = value;
            attempt(damaged);
        }
}

// Volumes of a split package as sparse files, written at logical offsets.
class SparseVolumes
{
public:
    SparseVolumes(const QString &base, const QList<qint64> &sizes) : sizes(sizes)
    {
        for (int i = 0; i < sizes.size(); ++i) {
            const QString path = volumeName(base, i + 1);
            const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_TRUNC | O_RDWR, 0644);
            EXPECT_GE(fd, 0);
            // Setting the length writes no data. Where the file system supports sparse files,
            // gigabytes take almost no space, and the gaps read as zeros.
            EXPECT_EQ(::ftruncate(fd, sizes[i]), 0);
            fds.append(fd);
        }
    }
    ~SparseVolumes()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // Splits a write at volume borders. Eight bytes placed 4 before the end of volume 1 become 4
    // bytes there and 4 at offset 0 of volume 2.
    void writeAt(qint64 offset, const QByteArray &bytes)
    {
        qint64 volumeStart = 0;
        qint64 done = 0;
        for (int i = 0; i < sizes.size() && done < bytes.size(); ++i) {
            const qint64 volumeEnd = volumeStart + sizes[i];
            const qint64 at = offset + done;
            // Volumes that end before the target are passed over. Once one is reached, at is not
            // below volumeStart, because an earlier volume would have taken that byte.
            if (at < volumeEnd) {
                const qint64 n = qMin<qint64>(bytes.size() - done, volumeEnd - at);
                ASSERT_EQ(::pwrite(fds[i], bytes.constData() + done, n, at - volumeStart), n);
                done += n;
            }
            volumeStart = volumeEnd;
        }
        // Fails when the range runs past the last volume and bytes are left over.
        ASSERT_EQ(done, bytes.size());
    }

private:
    QList<qint64> sizes;
    // Descriptors in volume order, with the same index as sizes.
    QList<int> fds;
};

TEST(PkgTest, ASplitPackageBeyondFourGiBIsReadAndWalked)
{
    PkgRun run;
    // Drops the lead-in and keeps the header chunk alone. The first 16 bytes of volume 1 stay
    // zero, and the package is still expected to open.
    const QByteArray header = PackageWriter().addHeader().data().mid(16);
    const qint64 a = 16 + header.size();           // a type 20 chunk crossing into volume 2
    const quint32 sizeA = 0xf0000000u;
    const qint64 b = a + 8 + sizeA;                // a link chunk whose header straddles the volumes
    // The two bodies add up to 0xf0000000 + 0x20000000 = 0x110000000 bytes, past the 32-bit range,
    // though each size still fits its quint32 field.
    const quint32 sizeB = 0x20000000u;
    const qint64 c = b + 8 + sizeB;                // a file chunk far above 4 GiB
    // The explicit length of 17 keeps the terminating null in the body: 16 characters of text plus
    // one.
    const QByteArray bodyC("far beyond 4 GiB\0", 17);
    const qint64 total = c + 8 + bodyC.size() + fillSize(bodyC.size());
    // The border falls in the middle of the link chunk's 8-byte header, so reading that header has
    // to join 4 bytes from each volume.
    const qint64 volume1 = b + 4;
    ASSERT_GT(c, qint64(1) << 32);

    const QString base = run.sandbox.path(QStringLiteral("big.pkg"));
    {
        // The inner scope closes the descriptors before the package is opened.
        SparseVolumes volumes(base, {volume1, total - volume1});
        volumes.writeAt(16, header);
        volumes.writeAt(a, encodeChunkHeader(20, sizeA));
        volumes.writeAt(b, encodeChunkHeader(LINK_CHUNK, sizeB));
        volumes.writeAt(c, encodeChunkHeader(FILE_CHUNK, bodyC.size()) + bodyC);
    }

    ASSERT_TRUE(run.pkg.openAndVerify(base + QStringLiteral(".001"), QString(), run.verifier, false));
    CompositeFile &package = run.pkg.packageFile();
    EXPECT_EQ(package.size(), total);
    // Type 20 and the link weigh 1 each, the file 2 and the header 0. The log line below says 4
    // too, but there it is the number of chunks.
    EXPECT_EQ(run.pkg.countChunks(), 1 + 1 + 2);
    EXPECT_EQ(run.lines().at(run.lines().size() - 2), QStringLiteral("    found 4 chunks."));

    ASSERT_TRUE(package.seek(b));
    quint32 type = 0, size = 0;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    EXPECT_EQ(type, quint32(LINK_CHUNK));
    EXPECT_EQ(size, sizeB);
    EXPECT_EQ(package.pos(), b + 8);
    ASSERT_TRUE(Chunk::skipChunk(package, size));
    EXPECT_EQ(package.pos(), c);
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    QString text;
    EXPECT_EQ(Chunk::readCString(package, text, size), 17);
    EXPECT_EQ(text, QStringLiteral("far beyond 4 GiB"));
    // Reading the header and string ended at c + 8 + 17. Going back 8 from there gives c + 17, so
    // the string read left the fill bytes unread.
    EXPECT_EQ(package.seek(-8, 1), c + 17);
    run.pkg.close(InstallLog::Failed);
}

} // namespace
