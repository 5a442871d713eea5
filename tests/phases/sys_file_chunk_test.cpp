/*
 * Checks what SysFileChunk does differently for each sub-type: the names it uses, the bytes it
 * counts, the partition it marks for writing and the file it renames on commit. The methods are
 * called on chunks made in the tests, not through a package walk. The first two tests need no
 * package; the others open one that holds just a header, which gives them a package file to pass
 * on and a fresh log mark.
 */
#include "phase_fixture.h"

#include "core/paths.h"
#include "package/composite_file.h"
#include "phases/sys_file_chunk.h"

#include <QFileInfo>

namespace {

TEST(SysFileChunkNames, FileAndLogNamePerSubType)
{
    // File names begin with a slash so that they can follow a directory. Three kernels share
    // "/uImage", so the file name does not identify the sub-type. The header and script types have
    // neither name.
    const struct {
        int subType;
        const char *fileName;
        const char *logName;
    } cases[] = {
        {HEADER_CHUNK, "", ""},
        {UPDATE_KERNEL_CHUNK, "/uImage", ""},
        {UPDATE_ROOTFS_CHUNK, "/ramdisk.gz", ""},
        {UPDATE_APP_CHUNK, "/vex-pkg-install", ""},
        {UPDATE_APP_CONFIG_CHUNK, "/vex-pkg-install.xml", ""},
        {SERVICE_KERNEL_CHUNK, "/uImage", "service kernel"},
        {SERVICE_ROOTFS_CHUNK, "/ramdisk.gz", "service rootfs"},
        {SERVICE_APP_CHUNK, "/vex-service", "service app"},
        {SERVICE_APP_CONFIG_CHUNK, "/vex-service.xml", "service app config"},
        {LAUNCHER_APP_CHUNK, "/vex-pkg-launcher", "update launcher app"},
        {LAUNCHER_APP_CONFIG_CHUNK, "/vex-pkg-launcher.xml", "update launcher app config"},
        {MLO_CHUNK, "/MLO", "MLO"},
        {UBOOT_CHUNK, "/u-boot.bin", "u-boot"},
        {USER_KERNEL_CHUNK, "/uImage", "user kernel"},
        {SCRIPT_CHUNK, "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SysFileChunk::fileName(c.subType), QLatin1String(c.fileName)) << c.subType;
        EXPECT_EQ(SysFileChunk::logName(c.subType), QLatin1String(c.logName)) << c.subType;
    }
}

TEST(SysFileChunkCount, AddsTheFileSizeWithoutReadingTheBodyExceptForLauncherFiles)
{
    resetBytesToProcess();
    // This file is never opened, so a count that had to read the body could not succeed.
    CompositeFile unopened;
    ExtractionContext context;
    // The digest is part of the chunk but not of the file, so this adds 1000 bytes and a chunk of
    // DigestSize alone adds 0. The launcher file's 500 are left out, and the total stays at 1000.
    context.chunkSize = DigestSize + 1000;
    SysFileChunk chunk(SERVICE_APP_CHUNK, nullptr);
    EXPECT_TRUE(chunk.countBytesToProcess(unopened, context));
    context.chunkSize = DigestSize;
    EXPECT_TRUE(chunk.countBytesToProcess(unopened, context));
    SysFileChunk launcherFile(UPDATE_APP_CHUNK, nullptr);
    context.chunkSize = DigestSize + 500;
    EXPECT_TRUE(launcherFile.countBytesToProcess(unopened, context));
    EXPECT_EQ(bytesToProcessTotal(), 1000);
}

using SysFileChunkTest = PhaseTest;

TEST_F(SysFileChunkTest, OnlyTheUserKernelMarksItsPartition)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));
    const struct {
        const char *what;
        int subType;
        QString path;
        bool result;
        const char *line; // nullptr: none
    } cases[] = {
        {"user kernel", USER_KERNEL_CHUNK, KernelDir(), true, nullptr},
        {"user kernel, path on no partition", USER_KERNEL_CHUNK, sandbox.emmc() + QStringLiteral("/elsewhere"), false,
         "\t\tunknown destination partition for kernel sysfile."},
        {"service kernel", SERVICE_KERNEL_CHUNK, KernelDir(), true, nullptr},
        {"u-boot", UBOOT_CHUNK, BootDir(), true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Marks live in global tables, so one left by the first case would show up in the next.
        resetPartitionTables();
        markLog();
        SysFileChunk chunk(c.subType, nullptr);
        ExtractionContext context;
        context.path = c.path;
        EXPECT_EQ(chunk.checkWriteRequest(pkg->packageFile(), context), c.result);
        EXPECT_EQ(joined(newLogLines()), c.line ? joined({c.line}) : joined({}));
        // Going through every partition also catches a mark on the wrong one. The service kernel
        // has the same path as the user kernel and sets none, so the sub-type decides and not the
        // path alone.
        for (int id = 0; id < PartitionCount; ++id)
            EXPECT_EQ(writeRequest(id), c.subType == USER_KERNEL_CHUNK && c.result && id == KERNEL) << id;
    }
}

TEST_F(SysFileChunkTest, CommitRenamesOnlyTheUserKernel)
{
    ASSERT_TRUE(openPackage(packageWithHeader()));
    const QString kernel = KernelDir() + QStringLiteral("/uImage");

    SysFileChunk service(SERVICE_KERNEL_CHUNK, nullptr);
    ASSERT_TRUE(Sandbox::writeFile(kernel + QStringLiteral(".tmp"), "new"));
    // The temporary file is there to be renamed, but a service kernel refuses and logs nothing.
    // The file stays in place for the user kernel's commit below.
    EXPECT_FALSE(service.commit(KernelDir()));
    EXPECT_EQ(joined(newLogLines()), joined({}));

    SysFileChunk user(USER_KERNEL_CHUNK, nullptr);
    EXPECT_TRUE(user.commit(KernelDir()));
    EXPECT_EQ(Sandbox::readFile(kernel), QStringLiteral("new"));
    EXPECT_FALSE(QFileInfo::exists(kernel + QStringLiteral(".tmp")));

    markLog();
    // The attempt is logged before the rename fails, and the kernel installed by the first commit
    // must survive it.
    EXPECT_FALSE(user.commit(KernelDir())); // nothing left to rename
    EXPECT_EQ(joined(newLogLines()), joined({QStringLiteral("    renaming '") + kernel + QLatin1Char('\'')}));
    EXPECT_EQ(Sandbox::readFile(kernel), QStringLiteral("new"));
}

} // namespace
