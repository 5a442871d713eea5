/*
 * Builds small packages with PackageWriter, opens them through CompositeFile and checks how chunks
 * are framed: an 8-byte header, a body, and fill up to a multiple of four. Most tests go through
 * openPackage, which leaves the position at the first header, and then either walk the headers or
 * read a body with BodyReader. The package position is shared by the fixture, the static Chunk
 * functions and BodyReader, so the order of the calls decides what each one sees. The last test
 * covers the Chunk base class without a package.
 */
#include "package/chunk.h"

#include "core/install_progress_notifier.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "support/package_writer.h"
#include "support/qt_print.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class ChunkFramingTest : public ::testing::Test
{
protected:
    // Writes the package (split into volumes when volumeSize > 0) and opens it at the first chunk.
    void openPackage(const PackageWriter &writer, qint64 volumeSize = 0)
    {
        const QString base = dir.path() + QStringLiteral("/p.pkg");
        if (volumeSize > 0) {
            // More than one volume must come out, or a test about a volume boundary would run on a
            // single file.
            ASSERT_GT(writer.writeVolumes(base, volumeSize).size(), 1);
            package.setFileName(base + QStringLiteral(".001"));
        } else {
            ASSERT_TRUE(writer.writeTo(base));
            package.setFileName(base);
        }
        ASSERT_TRUE(package.open(QIODevice::ReadOnly));
        // The size spans all volumes, so it equals the writer's total for a split package too.
        ASSERT_EQ(package.size(), writer.size());
        ASSERT_TRUE(package.seek(PackageLeadInSize));
    }

    struct Seen {
        quint32 type;
        quint32 size;
        qint64 at; // offset of the header
    };
    // The walk every phase does: read a header, skip the chunk, until fewer than 8 bytes are left.
    QList<Seen> walk()
    {
        // Starts at the current position, so callers seek to a header first. Each offset is taken
        // before its header is read, because reading moves the position.
        QList<Seen> seen;
        quint32 type, size;
        qint64 at = package.pos();
        while (Chunk::readChunkHeader(package, type, size)) {
            seen.append({type, size, at});
            (void)Chunk::skipChunk(package, size);
            // The result of the skip is ignored on purpose of the walk: a failed skip leaves the
            // position right behind the header, and the next header is read from there.
            at = package.pos();
        }
        return seen;
    }

    QTemporaryDir dir;
    CompositeFile package;
};

TEST_F(ChunkFramingTest, FillKeepsEveryHeaderOnAFourByteBoundary)
{
    PackageWriter writer;
    for (int size = 0; size <= 4; ++size)
        writer.addChunk(DIR_CHUNK + size, QByteArray(size, 'x'));
    writer.addChunk(20, "abc").addChunk(256, QByteArray());
    openPackage(writer);

    const QList<Seen> seen = walk();
    ASSERT_EQ(seen.size(), 7);
    // Each step is 8 plus the size rounded up to four: size 0 leads from 16 to 24, size 1 from 24
    // to 36, size 4 from 60 to 72.
    const qint64 expectedAt[] = {16, 24, 36, 48, 60, 72, 84};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].type, quint32(DIR_CHUNK + i));
        EXPECT_EQ(seen[i].size, quint32(i));
        EXPECT_EQ(fillSize(i), (4 - i % 4) % 4);
    }
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(seen[i].at, expectedAt[i]) << i;
    EXPECT_EQ(seen[5].type, 20u);
    EXPECT_EQ(seen[6].type, 256u);
    EXPECT_EQ(fillSize(5), 3);
    EXPECT_EQ(fillSize(8), 0);
}

TEST_F(ChunkFramingTest, PackagesWithoutAWholeHeaderHaveNoChunks)
{
    // With nothing after the lead-in, or 7 bytes, one short of a header, the first read must
    // already fail.
    for (int tail : {0, 7}) {
        SCOPED_TRACE(tail);
        PackageWriter writer;
        writer.addRaw(QByteArray(tail, '\1'));
        package.close();
        // The package is closed before this call because an open CompositeFile ignores
        // setFileName, and the second round has to look at the rewritten file.
        openPackage(writer);
        EXPECT_TRUE(walk().isEmpty());
    }
}

TEST_F(ChunkFramingTest, AnOverlongLastChunkIsWalkedEightBytesAtATime)
{
    PackageWriter writer;
    // The second header is at 28 with 20 zero bytes behind it. Skipping 1000 fails and leaves the
    // position at 36, where zeros read as a header of size 0. The same happens at 44, and at 52
    // only 4 of the 56 bytes are left.
    writer.addChunk(DIR_CHUNK, "ab").addChunkDeclaring(FILE_CHUNK, 1000, QByteArray(20, '\0'), false);
    openPackage(writer);
    const QList<Seen> seen = walk();
    ASSERT_EQ(seen.size(), 4);
    EXPECT_EQ(seen[1].size, 1000u);
    EXPECT_EQ(seen[2].at, seen[1].at + 8);
    EXPECT_EQ(seen[3].at, seen[1].at + 16);
    EXPECT_EQ(seen[3].at + 8, writer.size() - 4); // four bytes are too few for another header
}

TEST_F(ChunkFramingTest, AChunkSpanningTwoVolumesReadsAndSkipsAsAnyOther)
{
    PackageWriter writer;
    BodyBuilder body;
    // The body has 4 + 20 + 16 = 40 bytes and runs from 24 to 63. With volumes of 30 bytes the
    // string crosses the boundary at 30 and the digest the one at 60.
    body.u32(0x11223344).cstring(QStringLiteral("across the boundary")).digest(PackageWriter::md5("x"));
    writer.addChunk(FILE_CHUNK, body).addChunk(LINK_CHUNK, "l");
    openPackage(writer, 30); // the first body runs from 24 into the second volume

    quint32 type, size;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    BodyReader reader(package, size);
    quint32 word = 0;
    QString text;
    QByteArray digest;
    ASSERT_TRUE(reader.readInt(word));
    ASSERT_TRUE(reader.readString(text));
    ASSERT_TRUE(reader.readDigest(digest));
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_EQ(text, QStringLiteral("across the boundary"));
    EXPECT_EQ(digest, PackageWriter::md5("x"));
    EXPECT_EQ(reader.remaining(), 0);
    // BodyReader ends at the last body byte, so the fill has to be passed before the next header
    // can be read. For a size of 40 it is empty.
    Chunk::skipFill(package, size);
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    EXPECT_EQ(type, quint32(LINK_CHUNK));

    ASSERT_TRUE(package.seek(PackageLeadInSize));
    const QList<Seen> seen = walk();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].type, quint32(LINK_CHUNK));
}

TEST_F(ChunkFramingTest, StringsCountTheirNulAndStopAtLimitOrEnd)
{
    PackageWriter writer;
    // Raw bytes get no header or fill, so the strings lie back to back. The explicit lengths keep
    // the NULs in the arrays.
    writer.addRaw(QByteArray("\0", 1)).addRaw(QByteArray("caf\xe9\0", 5)).addRaw("limited").addRaw("tail");
    openPackage(writer);
    QString text = QStringLiteral("old");
    EXPECT_EQ(Chunk::readCString(package, text), 1);
    EXPECT_EQ(text, QString());
    EXPECT_EQ(Chunk::readCString(package, text), 5);
    EXPECT_EQ(text, QString::fromLatin1("caf\xe9"));
    // The limit leaves "ited" unread and a limit of 0 takes nothing, so the last call joins it
    // with "tail". That string stops at the package's end, and its 8 counts no NUL.
    EXPECT_EQ(Chunk::readCString(package, text, 3), 3);
    EXPECT_EQ(text, QStringLiteral("lim"));
    EXPECT_EQ(Chunk::readCString(package, text, 0), 0);
    EXPECT_EQ(Chunk::readCString(package, text), 8);
    EXPECT_EQ(text, QStringLiteral("itedtail"));
}

TEST_F(ChunkFramingTest, DigestNeedsSixteenBytes)
{
    PackageWriter writer;
    writer.addRaw(QByteArray(20, '\7'));
    openPackage(writer);
    QByteArray digest;
    // The package has 16 + 20 = 36 bytes: from 20 a whole digest fits, from 26 only 10 bytes are
    // left.
    ASSERT_TRUE(package.seek(writer.size() - 16));
    EXPECT_TRUE(Chunk::readDigest(package, digest));
    EXPECT_EQ(digest, QByteArray(16, '\7'));
    ASSERT_TRUE(package.seek(writer.size() - 10));
    EXPECT_FALSE(Chunk::readDigest(package, digest));
}

TEST_F(ChunkFramingTest, BodyFieldsNeverReachIntoTheNextChunk)
{
    // The string of the first body has no NUL before the body ends; the next chunk has one.
    PackageWriter writer;
    writer.addChunk(LINK_CHUNK, "abc").addChunk(DIR_CHUNK, QByteArray("d\0", 2));
    openPackage(writer);
    quint32 type, size;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    {
        BodyReader reader(package, size);
        QString text;
        EXPECT_FALSE(reader.readString(text));
        // The failed string read has used up the body and stopped at its end, 27, so the reads
        // after it find nothing left.
        EXPECT_EQ(package.pos(), 8 + 16 + 3);
        EXPECT_FALSE(reader.readString(text));
        quint8 byte;
        EXPECT_FALSE(reader.readInt(byte));
    }
    // Back to the start of the first body; size still holds its 3.
    ASSERT_TRUE(package.seek(24));
    {
        BodyReader reader(package, size);
        quint16 half;
        quint32 word;
        QByteArray bytes;
        // Unlike the string, a field of fixed length that does not fit takes nothing: 2 of the 3
        // bytes can still be read, and the last one is there for skip(1).
        EXPECT_FALSE(reader.readInt(word));
        EXPECT_TRUE(reader.readInt(half));
        EXPECT_FALSE(reader.readBytes(bytes, 2));
        EXPECT_FALSE(reader.skip(2));
        EXPECT_TRUE(reader.skip(1));
        EXPECT_EQ(reader.remaining(), 0);
    }
}

TEST_F(ChunkFramingTest, ADeclaredSizeBeyondThePackageAllocatesNothing)
{
    PackageWriter writer;
    writer.addChunkDeclaring(FILE_CHUNK, 0xfffffff0u, QByteArray(8, 'p'), false);
    openPackage(writer);
    quint32 type, size;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    BodyReader reader(package, size);
    QByteArray bytes;
    // The request equals the declared size, so the body's limit alone would allow it. The bytes
    // really in the package have to refuse it, and the 8 that exist stay readable.
    EXPECT_FALSE(reader.readBytes(bytes, 0xfffffff0u));
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_TRUE(reader.readBytes(bytes, 8));
}

TEST(ChunkTest, BaseOperationsAndByteReports)
{
    // Overrides only install, so the other calls below reach the behaviour of Chunk itself.
    struct Plain : Chunk {
        using Chunk::Chunk;
        bool install(CompositeFile &, ExtractionContext &) override { return true; }
    };
    Plain silent(DIR_CHUNK);
    silent.reportBytes(5); // no notifier: nothing happens
    EXPECT_EQ(silent.entryCount(), 0);
    EXPECT_FALSE(silent.commit(QStringLiteral("/nowhere")));
    EXPECT_EQ(silent.type(), int(DIR_CHUNK));

    InstallProgressNotifier notifier;
    QList<qint64> reports;
    // A lambda connected without a context object runs directly inside the emit, so the list is
    // filled when reportBytes returns.
    QObject::connect(&notifier, &InstallProgressNotifier::bytesProcessed, [&](qint64 n) { reports.append(n); });
    Plain reporting(FILE_CHUNK, &notifier);
    reporting.reportBytes(42);
    EXPECT_EQ(reports, QList<qint64>{42});
}

} // namespace
