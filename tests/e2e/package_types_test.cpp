// Whole runs of vex-pkg-install by package type.
#include "e2e/e2e_harness.h"
#include "package/chunk.h"
#include "support/package_writer.h"

namespace {

QByteArray sysFileBody(const QByteArray &content)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).bytes(content).data();
}

PackageWriter bootAndServicePackage(int type)
{
    HeaderSpec header;
    header.packageTypeCode = quint16(type);
    PackageWriter writer;
    writer.addHeader(header);
    for (int subType = SERVICE_KERNEL_CHUNK; subType <= UBOOT_CHUNK; ++subType)
        writer.addChunk(quint32(subType), sysFileBody("image " + QByteArray::number(subType) + "\n"));
    return writer;
}

} // namespace

TEST(PackageTypeRun, TypeOneWritesBootAndServiceFilesOnly)
{
    E2eSandbox box;
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(bootAndServicePackage(1).writeTo(pkg));

    const RunResult result = box.install(pkg);
    ASSERT_TRUE(result.finished) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();

    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/boot/MLO"))), QStringLiteral("image 12\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/boot/u-boot.bin"))), QStringLiteral("image 13\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/service/uImage"))), QStringLiteral("image 6\n"));
    EXPECT_EQ(Sandbox::readFile(box.emmc(QStringLiteral("/service/vex-pkg-launcher.xml"))),
              QStringLiteral("image 11\n"));
    EXPECT_FALSE(QFileInfo::exists(box.path(QStringLiteral("tmp/script"))));
    EXPECT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
    const QStringList log = box.logLines(QStringLiteral("001_success.log"));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), QStringLiteral("First system install from file '") + pkg + QLatin1Char('\''));
    EXPECT_EQ(log.last(), QStringLiteral("Update completed sucessfully."));
    for (const QString &line : log)
        std::cout << line.toStdString() << "\n";
    for (const QString &line : box.calls())
        std::cout << line.toStdString() << "\n";
}
