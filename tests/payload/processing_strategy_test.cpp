/*
 * Checks that the reading strategy fetches at most one 64 KiB block per call and lowers the
 * caller's remaining count by what was really read.
 */
#include "payload/processing_strategy.h"

#include "package/composite_file.h"
#include "support/package_writer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

TEST(ReadingStrategyTest, ReadsAtMostOneBlockOfWhatRemains)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("update.pkg"));
    // With the 16-byte lead-in the file has 70016 bytes, fewer than the 100000 asked for below, so
    // the second read yields 4480.
    ASSERT_TRUE(PackageWriter().addRaw(QByteArray(70000, 'p')).writeTo(path));
    CompositeFile package;
    package.setFileName(path);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    ReaderAdapter<CompositeFile> reader(package);

    ReadingStrategy strategy;
    ASSERT_EQ(strategy.blockSize(), 65536);
    QByteArray buffer(65536, '\0');

    qint64 remaining = 100000;
    EXPECT_EQ(strategy.process(reader, remaining, buffer.data()), 65536);
    EXPECT_EQ(remaining, 100000 - 65536);
    // The package ends before `remaining` does: what was there, then nothing.
    EXPECT_EQ(strategy.process(reader, remaining, buffer.data()), 70016 - 65536);
    EXPECT_EQ(remaining, 100000 - 70016);
    EXPECT_EQ(strategy.process(reader, remaining, buffer.data()), 0);
    EXPECT_EQ(remaining, 100000 - 70016);

    // From the start again the file has more than enough, so now the remaining count sets the
    // limit.
    ASSERT_TRUE(package.seek(0));
    qint64 small = 10;
    EXPECT_EQ(strategy.process(reader, small, buffer.data()), 10);
    EXPECT_EQ(small, 0);
}

TEST(ReadingStrategyTest, ReadErrorGivesMinusOne)
{
    CompositeFile closed; // no volumes: read returns -1
    ReaderAdapter<CompositeFile> reader(closed);
    ReadingStrategy strategy;
    QByteArray buffer(65536, '\0');
    qint64 remaining = 5;
    EXPECT_EQ(strategy.process(reader, remaining, buffer.data()), -1);
    // The -1 must not be subtracted from the count, which would raise it to 6.
    EXPECT_EQ(remaining, 5);
}

} // namespace
