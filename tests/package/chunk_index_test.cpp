/*
 * Compares ChunkIndex with Chunk::readChunkHeader on one hand-built package. The same file is
 * opened twice, once for direct reads and once for the index, so neither moves the other's
 * position. At each offset both must agree on whether a header is there and, if so, on its type,
 * its size and the position left behind.
 */
#include "package/chunk_index.h"

#include "package/chunk.h"
#include "package/chunk_framing.h"
#include "package/composite_file.h"

#include "support/sandbox.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Header {
    bool present;
    quint32 type;
    quint32 size;
    qint64 after;
};

Header readDirectly(CompositeFile &package, qint64 offset)
{
    Header h{false, 0, 0, -1};
    if (package.seek(offset))
        h.present = Chunk::readChunkHeader(package, h.type, h.size);
    h.after = package.pos();
    return h;
}

// The remembered headers must answer exactly as reading them would, at any
// offset a walk may reach (chunk starts, inside a body after a failed skip,
// the end, a few bytes short of it), in whatever order the walks come.
TEST(ChunkIndexTest, AnswersAsReadingWouldInAnyOrder)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/p.pkg");
    const QByteArray body(5, 'b');
    // The first chunk takes bytes 16 to 31 (8 header, 5 body, 3 fill), so the second starts at 32.
    // It declares far more than the 15 bytes that follow it.
    const QByteArray bytes = leadInBytes() + encodeChunkHeader(7, 5) + body + fillBytes(5) +
                             encodeChunkHeader(9, 0xfffffff0u) + QByteArray(12, 'c') + QByteArray(3, 'x');
    ASSERT_TRUE(Sandbox::writeFile(path, bytes));
    CompositeFile direct;
    direct.setFileName(path);
    ASSERT_TRUE(direct.open(QIODevice::ReadOnly));
    CompositeFile indexed;
    indexed.setFileName(path);
    ASSERT_TRUE(indexed.open(QIODevice::ReadOnly));

    const qint64 second = PackageLeadInSize + framedSize(5);
    // The package has 55 bytes, so second + 16 = 48 leaves 7, one too few for a header. At second
    // + 4 the size field is read as a type.
    const qint64 offsets[] = {PackageLeadInSize, second,     second + 8, second + 16, bytes.size() - 3,
                              bytes.size(),      second + 8, PackageLeadInSize, second, bytes.size() - 3,
                              second + 4,        second + 4, PackageLeadInSize + 2};
    ChunkIndex index;
    // By the second round the index has met every offset, so repeated answers are checked too.
    for (int round = 0; round < 2; ++round) {
        for (const qint64 offset : offsets) {
            SCOPED_TRACE(offset);
            const Header want = readDirectly(direct, offset);
            Header got{false, 0, 0, -1};
            ASSERT_TRUE(indexed.seek(offset));
            got.present = index.readHeader(indexed, got.type, got.size);
            got.after = indexed.pos();
            EXPECT_EQ(got.present, want.present);
            if (want.present) {
                EXPECT_EQ(got.type, want.type);
                EXPECT_EQ(got.size, want.size);
                EXPECT_EQ(got.after, want.after);
            }
        }
    }
}

} // namespace
