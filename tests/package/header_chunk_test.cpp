/*
 * Writes header chunks from a HeaderSpec, installs them through HeaderChunk and compares the
 * fields that come back. A successful install also sets values for the whole program, read here
 * through packageTypeCode and headerText, and leaves the package at the next chunk header. Bodies
 * whose fields do not fit must be refused, while surplus bytes are passed over. The last test
 * calls parse alone, which fills a Fields object and leaves the program-wide values as they were.
 */
#include "package/header_chunk.h"

#include "package/body_reader.h"
#include "package/composite_file.h"
#include "support/package_file.h"
#include "support/package_writer.h"
#include "support/qt_print.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class HeaderChunkTest : public ::testing::Test
{
protected:
    // Installs the first chunk of the package as a header chunk.
    bool installFirst(const PackageWriter &writer)
    {
        ChunkBodySpan span;
        openFirstChunk(writer, dir.path() + QStringLiteral("/h.pkg"), package, span);
        ExtractionContext context;
        // The body size reaches install through the context, so it has to be set before the call.
        context.chunkSize = span.size;
        return header.install(package, context);
    }

    QTemporaryDir dir;
    CompositeFile package;
    HeaderChunk header;
};

TEST_F(HeaderChunkTest, ReadsEveryFieldAndTheProgramWideValues)
{
    HeaderSpec spec;
    spec.launcherLibMajor = 3;
    spec.launcherLibMinor = 17;
    spec.installerLibMajor = 7;
    spec.installerLibMinor = 99;
    spec.headerFlags = 0x1a; // board revision 13
    spec.legacyIdCount = 2;
    spec.packageTypeCode = 0x1234;
    // One id needs all 32 bits; one customization has three characters and the other is shorter.
    // Both must come back ending in a NUL.
    spec.compatTable = {{0xdeadbeef, "###"}, {7, "ab"}};
    // The fifth text is empty and must not end the list; the sixth has Latin-1 letters above 0x7f,
    // which must survive unchanged.
    spec.texts = QStringList{QStringLiteral("t0"), QStringLiteral("t1"), QStringLiteral("03/04/2021"),
                             QStringLiteral("05:06"), QString(), QString::fromLatin1("\xe9t\xe9")};
    PackageWriter writer;
    writer.addHeader(spec).addChunk(LINK_CHUNK, "next");
    ASSERT_TRUE(installFirst(writer));

    EXPECT_EQ(header.launcherLibMajor(), 3);
    EXPECT_EQ(header.launcherLibMinor(), 17);
    EXPECT_EQ(header.installerVersionText(), QStringLiteral("7.99"));
    EXPECT_EQ(header.headerFlags(), 0x1a);
    EXPECT_EQ(header.maxBoardRevision(), 13);
    EXPECT_EQ(header.legacyIdCount(), 2);
    EXPECT_EQ(header.packageType(), 0x1234);
    ASSERT_EQ(header.compatCount(), 2);
    EXPECT_EQ(header.compatibilityTable()[0].machineId, 0xdeadbeefu);
    EXPECT_STREQ(header.compatibilityTable()[0].customization, "###");
    EXPECT_STREQ(header.compatibilityTable()[1].customization, "ab");
    EXPECT_EQ(packageTypeCode(), 0x1234);
    for (int i = 0; i < HeaderTextCount; ++i)
        EXPECT_EQ(headerText(i), spec.texts[i]) << i;
    // An index just outside either end gives an empty text instead of an access out of range.
    EXPECT_EQ(headerText(-1), QString());
    EXPECT_EQ(headerText(HeaderTextCount), QString());

    // The body and its fill are consumed: the next header follows.
    quint32 type = 0, size = 0;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    EXPECT_EQ(type, quint32(LINK_CHUNK));
}

TEST_F(HeaderChunkTest, NoCompatibilityTableMeansTextsAtOffsetTwelve)
{
    HeaderSpec spec;
    const QByteArray body = spec.body();
    // The fixed part takes 12 bytes and an empty table none, so the first text, 7 letters and a
    // NUL, fills bytes 12 to 19.
    EXPECT_EQ(body.mid(12, 8), QByteArray("package\0", 8));
    PackageWriter writer;
    writer.addHeader(spec);
    ASSERT_TRUE(installFirst(writer));
    EXPECT_EQ(header.compatCount(), 0);
    EXPECT_EQ(headerText(0), QStringLiteral("package"));
}

TEST_F(HeaderChunkTest, BodiesWhoseFieldsDoNotFitAreRefused)
{
    struct Case {
        const char *label;
        PackageWriter writer;
    };
    HeaderSpec tooManyEntries;
    // Announces 65535 entries in a body that holds none of them.
    tooManyEntries.compatCountOverride = 0xffff;
    HeaderSpec oneEntry;
    oneEntry.compatTable = {{1, "x"}};
    HeaderSpec lastText;
    lastText.texts[5] = QStringLiteral("last");
    QByteArray lastTextCut = lastText.body();
    lastTextCut.chop(1); // the sixth text loses its NUL; the next chunk holds one
    QByteArray longBody = HeaderSpec().body() + "junk";

    // Each body fails at another point. In the cut text case, a reader that ran past the body's
    // end would meet a zero byte there and wrongly find the text complete.
    Case cases[] = {
        {"compatCount beyond the body", PackageWriter().addHeader(tooManyEntries)},
        {"fields shorter than the fixed part", PackageWriter().addChunk(HEADER_CHUNK, "\7\12\7")},
        {"last text runs to the body end", PackageWriter().addChunk(HEADER_CHUNK, lastTextCut).addChunk(DIR_CHUNK, QByteArray(8, '\0'))},
        {"package ends inside the body", PackageWriter().addChunkDeclaring(HEADER_CHUNK, 200, oneEntry.body(), false)},
        {"empty body", PackageWriter().addChunk(HEADER_CHUNK, QByteArray())},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.label);
        package.close();
        // An open CompositeFile ignores a new name, so the package is closed before each case is
        // opened.
        EXPECT_FALSE(installFirst(c.writer));
    }

    // Bytes after the sixth text belong to no field and are passed over.
    package.close();
    // The next header is found only if install goes on to the declared end of the body and past
    // its fill, rather than stopping after the sixth text.
    EXPECT_TRUE(installFirst(PackageWriter().addChunk(HEADER_CHUNK, longBody).addChunk(TAR_CHUNK, "t")));
    quint32 type = 0, size = 0;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    EXPECT_EQ(type, quint32(TAR_CHUNK));
}

} // namespace

// The starting values, 7 and "installed", differ from those in the parsed header, 0x1234 and
// "package", so a write to the program-wide state would show. They are set here because such
// values outlast a single test. The fixture's unnamed namespace is closed above, but its names
// remain visible in the same source file.
TEST_F(HeaderChunkTest, ParsingLeavesTheProgramWideValuesAlone)
{
    setPackageTypeCode(7);
    setHeaderText(0, QStringLiteral("installed"));
    HeaderSpec spec;
    spec.packageTypeCode = 0x1234;
    spec.compatTable = {{9, "abc"}};
    ChunkBodySpan span;
    openFirstChunk(PackageWriter().addHeader(spec), dir.path() + QStringLiteral("/p.pkg"), package, span);
    BodyReader reader(package, span.size);
    HeaderChunk::Fields fields;
    ASSERT_TRUE(HeaderChunk::parse(reader, fields));
    EXPECT_EQ(fields.typeCode, 0x1234);
    ASSERT_EQ(fields.compatTable.size(), 1u);
    EXPECT_STREQ(fields.compatTable[0].customization, "abc");
    EXPECT_EQ(fields.texts, spec.texts);
    EXPECT_EQ(packageTypeCode(), 7);
    EXPECT_EQ(headerText(0), QStringLiteral("installed"));
}
