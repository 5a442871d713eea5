/*
 * Runs the extraction and the commit of system files on small packages and checks the result, the
 * log lines and the files left on disk. The tests fill a PackageWriter, open the package through
 * the fixture, call the phase and then compare. Shared helpers derive the directory, the final
 * path and the expected log from the sub type, so the parameterised success test needs only that
 * number. The user kernel rests at a ".tmp" name until commitUserKernel renames it, so its
 * extraction must come before its commit; the other sub types reach their final name during
 * extraction.
 */
#include "phase_fixture.h"

#include "core/paths.h"
#include "phases/sys_file_chunk.h"

#include <QFileInfo>

#include <unistd.h>

namespace {

const QByteArray oldContent("old image");

class SysFilePhasesTest : public PhaseTest
{
protected:
    static QString directoryFor(int subType)
    {
        // MLO and U-Boot share the boot directory, and any value not named here falls through to
        // the service directory. A sub type added to the tested range is therefore expected there
        // unless it gets its own case.
        if (subType == MLO_CHUNK || subType == UBOOT_CHUNK)
            return BootDir();
        return subType == USER_KERNEL_CHUNK ? KernelDir() : ServiceDir();
    }

    // The two parts are joined without a separator, so the slash between them must come from one
    // of them.
    static QString destinationOf(int subType) { return directoryFor(subType) + SysFileChunk::fileName(subType); }

    // "OK." brings in the line about the extracted chunk, so a success has four lines; with
    // "FAILED." there are three.
    static QStringList extractionLines(int subType, const char *last)
    {
        const QString name = SysFileChunk::logName(subType);
        QStringList lines{QStringLiteral("Extracting ") + name + QStringLiteral("..."),
                          QStringLiteral("    extracting '") + destinationOf(subType) + QLatin1Char('\'')};
        if (QLatin1String(last) == QLatin1String("OK."))
            lines << QStringLiteral("        ") + name + QStringLiteral(" chunk extracted.");
        lines << QLatin1String(last);
        return lines;
    }
};

class SysFileSubType : public SysFilePhasesTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(SysFileSubType, ExtractsIntoItsFileName)
{
    const int subType = GetParam();
    const QString destination = destinationOf(subType);
    const QString oldLink = destination + QStringLiteral(".old");
    ASSERT_TRUE(Sandbox::writeFile(destination, oldContent));
    // The hard link is a second name for the old file's data. Writing into that file in place
    // would change what both names show, while a rename over the destination leaves the old bytes
    // readable here.
    ASSERT_EQ(::link(QFile::encodeName(destination).constData(), QFile::encodeName(oldLink).constData()), 0);
    // A link an earlier run left at the temporary name is replaced, not written through.
    const QString outside = sandbox.path(QStringLiteral("outside"));
    ASSERT_TRUE(Sandbox::writeFile(outside, "outside"));
    ASSERT_TRUE(QFile::link(outside, destination + QStringLiteral(".tmp")));
    const QByteArray content = QByteArrayLiteral("new file of type ") + QByteArray::number(subType);
    PackageWriter writer = packageWithHeader();
    // A chunk of another type comes first, so the extraction has to pass over its three-byte body
    // to find the wanted sub type.
    writer.addChunk(SCRIPT_CHUNK, QByteArray(3, 's'));
    writer.addChunk(subType, sysFileBody(content));
    ASSERT_TRUE(openPackage(writer));

    ASSERT_TRUE(pkg->extractSysFile(directoryFor(subType), subType));

    EXPECT_EQ(Sandbox::readFile(outside), QStringLiteral("outside"));
    EXPECT_EQ(joined(newLogLines()), joined(extractionLines(subType, "OK.")));
    // Progress arrives as one report that counts the content without the digest before it: a
    // one-digit sub type gives 17 + 1 = 18 bytes.
    EXPECT_EQ(notifier.reports, QList<qint64>{content.size()});
    const QString temporary = destination + QStringLiteral(".tmp");
    if (subType == USER_KERNEL_CHUNK) {
        EXPECT_FALSE(QFileInfo::exists(destination));
        EXPECT_EQ(Sandbox::readFile(temporary).toLatin1(), content);
    } else {
        EXPECT_EQ(Sandbox::readFile(destination).toLatin1(), content);
        EXPECT_FALSE(QFileInfo::exists(temporary));
        // The old file was replaced as a whole, never rewritten in place.
        EXPECT_EQ(Sandbox::readFile(oldLink).toLatin1(), oldContent);
    }
}

// Range leaves out its upper bound, so SCRIPT_CHUNK itself is not run. It steps by one, so every
// number below it from SERVICE_KERNEL_CHUNK on must be a system file sub type.
INSTANTIATE_TEST_SUITE_P(SubTypes, SysFileSubType, ::testing::Range(int(SERVICE_KERNEL_CHUNK), int(SCRIPT_CHUNK)));

TEST_F(SysFilePhasesTest, UserKernelWaitsUnderItsTemporaryNameUntilTheCommit)
{
    const QString kernel = KernelDir() + QStringLiteral("/uImage");
    ASSERT_TRUE(Sandbox::writeFile(kernel, oldContent));
    PackageWriter writer = packageWithHeader();
    writer.addChunk(USER_KERNEL_CHUNK, sysFileBody("new kernel"));
    ASSERT_TRUE(openPackage(writer));

    ASSERT_TRUE(pkg->extractSysFile(KernelDir(), USER_KERNEL_CHUNK));
    // The old kernel goes during extraction, so between the two calls no file has the final name.
    EXPECT_FALSE(QFileInfo::exists(kernel));
    markLog();

    ASSERT_TRUE(pkg->commitUserKernel(KernelDir()));

    EXPECT_EQ(joined(newLogLines()),
              joined({"Committing user kernel...", QStringLiteral("    renaming '") + kernel + QLatin1Char('\''),
                      "        user kernel chunk file committed.", "OK."}));
    EXPECT_EQ(Sandbox::readFile(kernel), QStringLiteral("new kernel"));
    EXPECT_FALSE(QFileInfo::exists(kernel + QStringLiteral(".tmp")));
}

struct BadBody {
    const char *what;
    int subType;
    QByteArray body;
    // Whether the ".tmp" file is still there after the failure, which shows how far the extraction
    // got.
    bool leavesTemporary;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const BadBody &c, std::ostream *os) { *os << c.what; }

class SysFileBadBody : public SysFilePhasesTest, public ::testing::WithParamInterface<BadBody>
{
};

// A failure keeps the old file for the user kernel too, although a success removes it, so the
// removal has to wait until the digest has been checked.
TEST_P(SysFileBadBody, FailsAndKeepsTheOldFile)
{
    const BadBody &c = GetParam();
    const QString destination = destinationOf(c.subType);
    ASSERT_TRUE(Sandbox::writeFile(destination, oldContent));
    PackageWriter writer = packageWithHeader();
    writer.addChunk(c.subType, c.body);
    ASSERT_TRUE(openPackage(writer));

    EXPECT_FALSE(pkg->extractSysFile(directoryFor(c.subType), c.subType));

    EXPECT_EQ(joined(newLogLines()), joined(extractionLines(c.subType, "FAILED.")));
    EXPECT_EQ(Sandbox::readFile(destination).toLatin1(), oldContent);
    EXPECT_EQ(QFileInfo::exists(destination + QStringLiteral(".tmp")), c.leavesTemporary);
}

// The digest is that of "other" while the content is "new image", so the body is complete in form
// and fails only on the comparison.
const QByteArray wrongDigest = BodyBuilder().digest(PackageWriter::md5("other")).bytes("new image").data();

// A mismatch shows only after the content has been written, so the temporary stays. Ten bytes
// cannot hold a 16-byte MD5 digest, so the last body fails before a temporary exists.
INSTANTIATE_TEST_SUITE_P(Bodies, SysFileBadBody,
                         ::testing::Values(BadBody{"user kernel, digest mismatch", USER_KERNEL_CHUNK, wrongDigest, true},
                                           BadBody{"MLO, digest mismatch", MLO_CHUNK, wrongDigest, true},
                                           BadBody{"MLO, digest cut short", MLO_CHUNK, QByteArray(10, 'd'), false}));

TEST_F(SysFilePhasesTest, OnlyTheFirstChunkOfTheSubTypeIsRead)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SERVICE_KERNEL_CHUNK, sysFileBody("first"));
    // Reading this chunk as well would fail on its digest, so a true result shows that the search
    // stopped at the first match.
    writer.addChunk(SERVICE_KERNEL_CHUNK, wrongDigest);
    ASSERT_TRUE(openPackage(writer));

    EXPECT_TRUE(pkg->extractSysFile(ServiceDir(), SERVICE_KERNEL_CHUNK));

    EXPECT_EQ(Sandbox::readFile(ServiceDir() + QStringLiteral("/uImage")), QStringLiteral("first"));
}

TEST_F(SysFilePhasesTest, MissingUserKernelIsNoError)
{
    const QString kernel = KernelDir() + QStringLiteral("/uImage");
    ASSERT_TRUE(Sandbox::writeFile(kernel, oldContent));
    PackageWriter writer = packageWithHeader();
    writer.addChunk(SERVICE_KERNEL_CHUNK, sysFileBody("service"));
    ASSERT_TRUE(openPackage(writer));

    EXPECT_TRUE(pkg->extractSysFile(KernelDir(), USER_KERNEL_CHUNK));
    EXPECT_TRUE(pkg->commitUserKernel(KernelDir()));

    EXPECT_EQ(joined(newLogLines()), joined({"Extracting user kernel...", "    no user kernel chunk found.", "OK.",
                                             "Committing user kernel...", "    no user kernel chunk found.", "OK."}));
    EXPECT_EQ(Sandbox::readFile(kernel).toLatin1(), oldContent);
    EXPECT_EQ(pkg->existingChunk(USER_KERNEL_CHUNK), nullptr);
}

TEST_F(SysFilePhasesTest, RefusesAMissingDirectoryOrAnUnverifiedPackage)
{
    PackageWriter writer = packageWithHeader();
    writer.addChunk(MLO_CHUNK, sysFileBody("mlo"));
    ASSERT_TRUE(openPackage(writer));
    const QString missing = sandbox.path(QStringLiteral("missing"));

    EXPECT_FALSE(pkg->extractSysFile(missing, MLO_CHUNK));
    // The package has no user kernel, which alone would count as success, so this failure shows
    // that the directory is checked before the chunk is looked up.
    EXPECT_FALSE(pkg->commitUserKernel(missing));
    // This object never opens a package. The boot directory is valid, so the refusal can come only
    // from the missing verification.
    Pkg unopened(true, &notifier);
    EXPECT_FALSE(unopened.extractSysFile(BootDir(), MLO_CHUNK));

    const QString invalid = QStringLiteral("    invalid extraction path: '") + missing + QLatin1Char('\'');
    EXPECT_EQ(joined(newLogLines()),
              joined({"Extracting MLO...", invalid, "FAILED.", "Committing user kernel...", invalid, "FAILED.",
                      "Extracting MLO...", "    .pkg file verify failed.", "FAILED."}));
    EXPECT_FALSE(QFileInfo::exists(BootDir() + QStringLiteral("/MLO")));
}

} // namespace
