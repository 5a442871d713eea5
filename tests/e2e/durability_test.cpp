// What a successful update leaves behind: its log under the success name,
// even over an earlier log of that name; and a flush that fails stops the
// update before the kernel commit.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

using namespace e2e;

namespace {

PackageWriter smallUpdate(const QByteArray &kernel)
{
    PackageWriter w = packageOfType(3);
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("check.sh"), shellScript("exit 0\n"), 0));
    w.addChunk(USER_KERNEL_CHUNK, sysFileBody(kernel));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/app.bin"), "app " + kernel, ext3(0644)));
    return w;
}

} // namespace

// Both first installs log to "001_error.log"; the second success replaces
// the first's "001_success.log" instead of keeping the error name.
TEST(DurabilityRun, SecondFirstInstallEndsWithTheSuccessName)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    for (const QByteArray &kernel : {QByteArray("kernel one\n"), QByteArray("kernel two\n")}) {
        SCOPED_TRACE(kernel.toStdString());
        ASSERT_TRUE(smallUpdate(kernel).writeTo(pkg));
        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
        EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage"))), QString::fromLatin1(kernel));
    }
    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    EXPECT_EQ(log.count(QStringLiteral("Update completed sucessfully.")), 1) << joined(log);
    EXPECT_EQ(log.last(), QStringLiteral("Update completed sucessfully."));
}

// A partition that cannot be flushed fails the update before the kernel is
// committed. Here the written partition's mount point is gone by then.
TEST(DurabilityRun, FailedFlushLeavesTheKernelUncommitted)
{
    E2eSandbox box;
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    ASSERT_TRUE(QDir(box.emmc(QStringLiteral("/qsm_pcm"))).removeRecursively());
    PackageWriter w = smallUpdate("new kernel\n");
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/qsm_pcm/data"), vfat(0)));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), shellScript("rm -rf \"$VEX_EMMC_ROOT/qsm_pcm\"\n")));
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(w.writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_error.log")});
    const QStringList log = box.logLines(QStringLiteral("001_error.log"));
    expectLines(log.mid(log.size() - 2),
                {QStringLiteral("OK."),
                 QStringLiteral("Flushing partition /qsm_pcm to the device: failed (No such file or directory).")});
    EXPECT_FALSE(QFileInfo::exists(box.emmc(QStringLiteral("/kernel/uImage"))));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/kernel/uImage.tmp"))), QStringLiteral("new kernel\n"));
}
