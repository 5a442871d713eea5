#include "package/chunk.h"
#include "package/composite_file.h"
#include "package/package_integrity.h"
#include "support/package_writer.h"
#include "support/sandbox.h"
#include "support/variant_watch.h"
#include "tools/package_sealer.h"

#include <gtest/gtest.h>

namespace {

// A package of many blocks: a header, then 3 MiB of payload that differs in every block.
QByteArray largePackage()
{
    HeaderSpec header;
    header.packageTypeCode = 2;
    PackageWriter w;
    w.addHeader(header);
    QByteArray payload(3 * 1024 * 1024, '\0');
    for (int i = 0; i < payload.size(); i += 4096)
        payload[i] = char(i / 4096);
    w.addChunk(FILE_CHUNK, payload);
    return w.data();
}

} // namespace

// The walks read a chunk's fields again after reading far ahead: going back
// with the read-ahead thread's blocks filling every slot must neither hang
// nor hand out other bytes than the package's.
TEST(VerifiedBlocksTest, ReadingBackAfterAReadAheadRunGivesThePackagesBytes)
{
    Sandbox sandbox;
    const QString in = sandbox.path(QStringLiteral("in.pkg"));
    const QString path = sandbox.path(QStringLiteral("sealed.pkg"));
    ASSERT_TRUE(Sandbox::writeFile(in, largePackage()));
    PackageSealer sealer(nullptr);
    ASSERT_TRUE(sealer.seal(in, path, 0)) << sealer.errorString().toStdString();
    const QByteArray expected = Sandbox::readBytes(path);

    CompositeFile package;
    package.setFileName(path);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    IntegrityReport report;
    ASSERT_TRUE(PackageIntegrity::check(package, nullptr, report)) << report.refusal.toStdString();
    ASSERT_TRUE(package.isVerifying());
    package.setReadAhead(true);

    HangWatch watch(std::chrono::seconds(60));
    const auto readAt = [&](qint64 offset, qint64 length) {
        EXPECT_TRUE(package.seek(offset));
        QByteArray got(int(length), '\0');
        qint64 done = 0;
        while (done < length) {
            const qint64 n = package.read(got.data() + done, length - done);
            if (n <= 0)
                break;
            done += n;
        }
        watch.progressed();
        return got.left(int(done));
    };
    // In order far enough for the run ahead to fill the kept blocks, then back.
    for (qint64 offset = 0; offset < 2 * 1024 * 1024; offset += 4096)
        ASSERT_EQ(readAt(offset, 4096), expected.mid(int(offset), 4096));
    for (const qint64 offset : {qint64(17), qint64(333421), qint64(2 * 1024 * 1024 + 100), qint64(5000)})
        EXPECT_EQ(readAt(offset, 17), expected.mid(int(offset), 17)) << offset;
    for (qint64 offset = 65536; offset < expected.size(); offset += 65536 + 333)
        EXPECT_EQ(readAt(offset, 4096), expected.mid(int(offset), 4096)) << offset;
}
