/*
 * Runs the verify command on packages in a sandbox and checks its exit status, its report and the
 * order of its messages. One group of tests builds a full package with the tool, damages it on
 * disk and expects the damage to be pinned on the right chunk. The offsets for that come from the
 * tool's own JSON listing, so they must be read before the file is changed. The other group writes
 * packages by hand, chunk by chunk, to reach states for which the test sets the raw fields itself.
 * Problems give status 1, while warnings alone leave it at 0.
 */
#include "tool_fixture.h"

#include "tools/package_writer.h"
#include "package/chunk_framing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Helpers that work on the single file package() names: build it, list it, damage it, verify it. A
// test that damages the file needs its listing first, since list expects a readable package and
// its failure fails the test.
class VerifierTest : public ToolTest
{
protected:
    // A package with one chunk of every payload kind, each with a distinct name.
    void buildFull(const QStringList &extra = {})
    {
        // Two bytes are added per round, 80000 in all: the first changes fast and the second rises
        // by one every 300 rounds, up to 133. Read as 16-bit little-endian samples, that is a slow
        // ramp with small noise on top.
        QByteArray samples;
        for (int i = 0; i < 40000; ++i)
            samples.append(char(i * 13)).append(char(i / 300));
        writeSource(QStringLiteral("pre.sh"), "#!/bin/sh\nexit 0\n");
        writeSource(QStringLiteral("uImage"), QByteArray(3000, 'k'));
        // The pattern repeats after 251 bytes, because 251 is prime and does not divide 7919. The
        // zlib copy of this file therefore has something to compress. The marker at the end stays
        // readable just where the payload is stored as it is.
        QByteArray plain;
        for (int i = 0; i < 100000; ++i)
            plain.append(char((i * 7919) % 251));
        writeSource(QStringLiteral("plain"), plain + "PLAIN-MARKER");
        writeSource(QStringLiteral("audio.raw"), samples);
        // Incompressible, so that the middle of a compressed archive lies in its data.
        QByteArray tarData;
        // At i = 19999 the product is 2094475271, still below the int limit of 2147483647. More
        // than about 20500 rounds would overflow, so a longer file needs a wider type here.
        for (int i = 0; i < 20000; ++i)
            tarData.append(char((i * 104729 + i / 7) % 253));
        // The marker sits between two halves of 10000 bytes, so a flip there hits the member's
        // content and not the tar headers around it.
        writeSource(QStringLiteral("tree/file.txt"), tarData.left(10000) + "TAR-MARKER" + tarData.mid(10000));
        build(writeManifest(QStringLiteral(
                  "  <script name=\"pre.sh\" source=\"src/pre.sh\"/>\n"
                  "  <sysfile kind=\"service-kernel\" source=\"src/uImage\"/>\n"
                  "  <dir path=\"/rootfs/plain-tar\"/>\n"
                  "  <dir path=\"/rootfs/gzip-tar\"/>\n"
                  "  <file source=\"src/plain\" destination=\"/rootfs/plain\"/>\n"
                  "  <file source=\"src/plain\" destination=\"/rootfs/zlib\" compression=\"zlib\"/>\n"
                  "  <file source=\"src/plain\" destination=\"/rootfs/blowfish\" cipher=\"blowfish\"/>\n"
                  "  <file source=\"src/audio.raw\" destination=\"/rootfs/flac\" compression=\"flac\" cipher=\"des\"/>\n"
                  "  <link path=\"/rootfs/link\" target=\"plain\"/>\n"
                  "  <tar source=\"src/tree\" destination=\"/rootfs/plain-tar\"/>\n"
                  "  <tar source=\"src/tree\" destination=\"/rootfs/gzip-tar\" compression=\"gzip\"/>\n"),
                            QStringLiteral("  <header type=\"3\"/>\n")),
              extra);
    }

    // A failed listing is recorded but does not stop the test: the parse then finds no document
    // and the caller gets an empty array.
    QJsonArray chunks(const QString &path)
    {
        const ToolRun run = runTool({QStringLiteral("list"), path, QStringLiteral("--json")});
        EXPECT_EQ(run.status, 0) << str(run.err);
        return QJsonDocument::fromJson(run.out.toUtf8()).object().value(QStringLiteral("chunks")).toArray();
    }

    // Gives the first chunk of that name. It is no use for a chunk that is listed without a name,
    // such as the kernel, which its test picks by position instead.
    QJsonObject chunkNamed(const QString &name)
    {
        for (const QJsonValue &c : chunks(package())) {
            if (c.toObject().value(QStringLiteral("name")).toString() == name)
                return c.toObject();
        }
        // ADD_FAILURE and not FAIL, which returns without a value and so cannot stand in a
        // function that gives back an object. The caller goes on with an empty object, whose
        // offsets all read as 0.
        ADD_FAILURE() << "no chunk " << str(name);
        return {};
    }

    // Changes one byte in place and leaves the length alone, so that a length check cannot be what
    // finds the damage. The asserts end this helper only; the calling test goes on with its
    // failure recorded.
    void flipByteAt(qint64 offset)
    {
        QFile file(package());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(offset));
        char byte = 0;
        ASSERT_TRUE(file.getChar(&byte));
        // Reading the byte moved the position past it. Without this second seek the changed value
        // would land on the next byte.
        ASSERT_TRUE(file.seek(offset));
        // An exclusive or with a nonzero mask changes the byte whatever it was. Zeroing it or
        // writing a fixed value could leave an equal byte as it was.
        ASSERT_TRUE(file.putChar(char(byte ^ 0x20)));
    }

    // Offset of the first occurrence in the whole file, or -1 if the text is nowhere stored in the
    // clear. A marker must therefore be readable first in the chunk that the test means to damage.
    qint64 indexInPackage(const QByteArray &marker)
    {
        QFile file(package());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().indexOf(marker);
    }

    ToolRun verify(const QStringList &extra = {})
    {
        return runTool(QStringList{QStringLiteral("verify"), package()} + extra);
    }
};

TEST_F(VerifierTest, AcceptsWhatBuildWrites)
{
    buildFull();
    const ToolRun run = verify();
    EXPECT_EQ(run.status, 0) << str(run.out);
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("integrity: covered length: ")));
    EXPECT_TRUE(run.out.contains(QStringLiteral("\nintegrity: SHA-256 OK\n"))) << str(run.out);
    // The manifest lists 11 entries besides its header: a script, a kernel, two directories, four
    // files, a link and two archives. The 14 also counts the chunks the tool adds around them, so
    // a new entry in buildFull changes this number.
    EXPECT_TRUE(run.out.endsWith(package() + QStringLiteral(": OK (14 chunks)\n"))) << str(run.out);
    // Even a warning would show up here, so a package from build must verify without one.
    EXPECT_EQ(run.err, QString());
}

// A flipped payload byte is reported as a problem of that chunk, by offset.
struct Flip {
    const char *chunkName;
    const char *marker; // flip inside this stored text; else in the payload's middle
};

void PrintTo(const Flip &flip, std::ostream *os) { *os << flip.chunkName; }

class FlipTest : public VerifierTest, public ::testing::WithParamInterface<Flip>
{
};

TEST_P(FlipTest, NamesTheChunkAndItsOffset)
{
    buildFull();
    // Looked up while the package is still whole; the expected offset and type come from this
    // object after the flip as well.
    const QJsonObject chunk = chunkNamed(QLatin1String(GetParam().chunkName));
    const qint64 offset = chunk.value(QStringLiteral("offset")).toInteger();
    // Two bytes into the marker is a letter in each of the three texts used, so the flip changes
    // its case: "exit 0" becomes "exIt 0". Compressed and encrypted payloads hold no readable
    // text, and there the middle byte, payloadOffset + payloadSize / 2, is well away from headers
    // and end records.
    const qint64 at = GetParam().marker
        ? indexInPackage(GetParam().marker) + 2
        : chunk.value(QStringLiteral("payloadOffset")).toInteger() + chunk.value(QStringLiteral("payloadSize")).toInteger() / 2;
    flipByteAt(at);

    const ToolRun run = verify();
    EXPECT_EQ(run.status, 1);
    // For the zlib file this gives "offset N: file /rootfs/zlib: ", with N the start of the chunk
    // and not the place of the flipped byte.
    const QString prefix = QStringLiteral("offset %1: %2 %3: ")
                               .arg(offset)
                               .arg(chunk.value(QStringLiteral("type")).toString(), QLatin1String(GetParam().chunkName));
    // The whole-package digest first, then one problem or more (a damaged
    // archive member may break several checks), all of this chunk.
    QStringList lines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // An assert, because takeFirst below needs a line to take. Two is the least: the digest line
    // and one problem of the chunk.
    ASSERT_GE(lines.size(), 2) << str(run.err);
    EXPECT_TRUE(lines.takeFirst().startsWith(QStringLiteral("integrity: SHA-256 mismatch: the package is damaged")));
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("integrity: covered length: "))) << str(run.out);
    EXPECT_TRUE(run.out.endsWith(QStringLiteral(" problem(s)\n")));
    // The digest line is gone from the list by now. What remains must all carry the prefix, which
    // proves that damage in one chunk is not blamed on another.
    for (const QString &line : lines)
        EXPECT_TRUE(line.startsWith(prefix)) << str(run.err);
}

// An archive goes by its destination plus a file name made from its source directory, as in
// /rootfs/plain-tar/tree.tar. The kernel is not in this list because its report line has no name
// to put in the prefix.
INSTANTIATE_TEST_SUITE_P(Payloads, FlipTest,
                         ::testing::Values(Flip{"pre.sh", "exit 0"}, Flip{"/rootfs/plain", "PLAIN-MARKER"},
                                           Flip{"/rootfs/zlib", nullptr}, Flip{"/rootfs/blowfish", nullptr},
                                           Flip{"/rootfs/flac", nullptr},
                                           Flip{"/rootfs/plain-tar/tree.tar", "TAR-MARKER"},
                                           Flip{"/rootfs/gzip-tar/tree.tar.gz", nullptr}));

TEST_F(VerifierTest, FlippedSystemFileByteIsAMismatch)
{
    buildFull();
    // Picked by position, as the kernel has no name to search for. The assert on the type catches
    // a change in the chunk order before a wrong chunk is damaged.
    const QJsonObject kernel = chunks(package()).at(4).toObject();
    ASSERT_EQ(kernel.value(QStringLiteral("type")).toString(), QStringLiteral("service-kernel"));
    flipByteAt(kernel.value(QStringLiteral("payloadOffset")).toInteger() + 10);
    const ToolRun run = verify();
    EXPECT_EQ(run.status, 1);
    // The leading line break demands that another line comes before this one, namely the mismatch
    // of the whole-package digest.
    EXPECT_TRUE(run.err.contains(QStringLiteral("\noffset %1: service-kernel: MD5 mismatch")
                                       .arg(kernel.value(QStringLiteral("offset")).toInteger())))
        << str(run.err);
}

// Cuts the file at two places in its last chunk and checks that the recorded length is reported
// before the chunk where reading stops.
TEST_F(VerifierTest, TruncatedPackageNamesTheCutChunk)
{
    buildFull();
    QJsonObject last;
    // Keeps the last match, so that of the two archives the gzip one is taken. It is also the last
    // manifest entry, and the length worked out below is right just as long as no chunk follows
    // it.
    for (const QJsonValue &c : chunks(package())) {
        if (c[QStringLiteral("type")].toString() == QLatin1String("tar"))
            last = c.toObject();
    }
    const qint64 lastOffset = last.value(QStringLiteral("offset")).toInteger();

    // 100 bytes are enough for the complete chunk header but not for the body. The header can be
    // read, and the size it declares is what runs past the end.
    ASSERT_TRUE(QFile::resize(package(), lastOffset + 100));
    ToolRun run = verify();
    EXPECT_EQ(run.status, 1);
    const QString cut = QStringLiteral("integrity: the package is %1 bytes long, its integrity chunk records %2 (cut or extended)\n");
    const qint64 lastSize = last.value(QStringLiteral("size")).toInteger();
    // The intact package ends after the last chunk's header, body and fill. The fill has to be
    // added, because the size field gives the body alone while the recorded length covers the
    // padding too.
    const qint64 full = lastOffset + ChunkHeaderSize + lastSize + fillSize(lastSize);
    EXPECT_TRUE(run.err.startsWith(cut.arg(lastOffset + 100).arg(full)
                                   + QStringLiteral("offset %1: tar: the body of %2 bytes runs past the end")
                                       .arg(lastOffset)
                                       .arg(last.value(QStringLiteral("size")).toInteger())))
        << str(run.err);

    // Cut inside the last chunk's header: what is left is too short for one.
    ASSERT_TRUE(QFile::resize(package(), lastOffset + 5));
    run = verify();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.startsWith(cut.arg(lastOffset + 5).arg(full)
                                   + QStringLiteral("offset %1: the package ends inside a chunk header").arg(lastOffset)))
        << str(run.err);
}

TEST_F(VerifierTest, PayloadsDecryptOnlyWithTheirKey)
{
    const QString keyA = sandbox.path(QStringLiteral("a.key"));
    const QString keyB = sandbox.path(QStringLiteral("b.key"));
    // One file holds 16 hex digits and a line break, the other eight raw bytes. The second must
    // get as far as a failed decryption, so both forms have to be read as keys.
    Sandbox::writeFile(keyA, "0011223344556677\n");
    Sandbox::writeFile(keyB, "\x01\x02\x03\x04\x05\x06\x07\x08");
    buildFull({QStringLiteral("--key-file"), keyA});

    EXPECT_EQ(verify({QStringLiteral("--key-file"), keyA}).status, 0);
    // The empty list is the run without any key file. A package built with its own key must then
    // fail just as it does with a wrong one.
    for (const QStringList &wrong : {QStringList{QStringLiteral("--key-file"), keyB}, QStringList()}) {
        const ToolRun run = verify(wrong);
        EXPECT_EQ(run.status, 1);
        // A wrong key leaves a valid-looking pad in about one segment of 256, so the
        // segment named is not always the first.
        EXPECT_TRUE(run.err.contains(QStringLiteral(": file /rootfs/blowfish: the encrypted segment at payload byte ")) &&
                    run.err.contains(QStringLiteral(" does not decrypt (wrong key or damaged data)")))
            << str(run.err);
        // This file is encrypted too, but its damage surfaces one step later: the FLAC decoder is
        // what rejects the wrongly decrypted bytes.
        EXPECT_TRUE(run.err.contains(QStringLiteral(": file /rootfs/flac: the FLAC stream does not decode")))
            << str(run.err);
        // The key's text must not leak into the messages, not even when the key does not fit.
        EXPECT_FALSE(run.err.contains(QStringLiteral("0011223344556677")));
    }
}

// Writes a package with six things the installer would refuse and compares the complete output.
// That pins the order as well: the warning, then the header's problems, then the others as their
// chunks follow in the file.
TEST_F(VerifierTest, RefusesWhatTheInstallerRefuses)
{
    HeaderSpec header;
    header.installerLibMajor = 8;
    header.packageTypeCode = 2;
    PackageWriter writer;
    writer.addHeader(header);
    // The writer's offset is where the next chunk will start, so it has to be read before the
    // chunk is added. The same goes for the link below.
    const qint64 dir = writer.offset();
    writer.addChunk(DIR_CHUNK, BodyBuilder().u16(0).u16(0).u16(0755).i16(-1).cstring(QStringLiteral("/nowhere/x")));
    const qint64 link = writer.offset();
    writer.addChunk(LINK_CHUNK, BodyBuilder().u16(0).u16(0).i16(-1).u8(0).cstring(QStringLiteral("/tarn_sys/l")).cstring(QStringLiteral("x")));
    ASSERT_TRUE(writer.writeTo(package()));
    const ToolRun run = verify();
    EXPECT_EQ(run.status, 1);
    // A package written by hand carries no integrity chunk: that warning comes first.
    QString expected = QStringLiteral("warning: no integrity chunk: the package is unprotected (a cut or damaged copy "
                                      "is not refused before it installs)\n"
                                      "offset 16: header: built with package library v8.10; the installer requires v7.10\n");
    // The package carries no script at all, so a type 2 header gives three problems, one for each
    // name and in this order.
    for (const char *script : {"pre.sh", "clean.sh", "post.sh"})
        expected += QStringLiteral("offset 16: header: a type 2 package needs the script \"%1\": the installer runs it "
                                   "whether or not the package carries it\n")
                        .arg(QLatin1String(script));
    expected += QStringLiteral("offset %1: dir /nowhere/x: the destination lies on no partition of the instrument\n"
                               "offset %2: link /tarn_sys/l: links can only be created under /rootfs/\n")
                    .arg(dir)
                    .arg(link);
    EXPECT_EQ(run.err, expected);
    // One for the library version, three for the scripts, one for the directory and one for the
    // link make six. The warning is printed but not counted.
    EXPECT_EQ(run.out, package() + QStringLiteral(": 6 problem(s)\n"));
}

// The installer takes a zlib end record whatever size it declares and
// whatever follows it in the payload; verify must not refuse what installs.
TEST_F(VerifierTest, ZlibEndRecordsTheInstallerTakesAreWarnings)
{
    const QByteArray content = "zlib end record\n";
    // Each case departs from a plain end record in one way: the first declares 4 bytes that are
    // not there, the second declares none but has 4 more bytes behind it.
    const struct {
        quint32 endSize;
        QByteArray after;
        const char *warning;
    } cases[] = {
        {4, QByteArray(), "the zlib end record declares 4 byte(s), which the installer ignores"},
        {0, "tail", "the zlib block stream ends at payload byte %1 of %2, where the installer reads the next chunk header"},
    };
    for (const auto &c : cases) {
        // qCompress puts the unpacked length in four big-endian bytes before the zlib data. The
        // block's size counts those four bytes as well.
        const QByteArray block = qCompress(content);
        // A block is a header with tag 256, the data and its fill; a header with tag 257 ends the
        // stream. The fill must stay between them, or the end record would not be where the reader
        // looks for it.
        const QByteArray payload = encodeChunkHeader(256, quint32(block.size())) + block
            + fillBytes(block.size()) + encodeChunkHeader(257, c.endSize) + c.after;
        BodyBuilder body;
        // Digest and size describe the unpacked content, 16 bytes here, and not the payload. They
        // have to be right, so that the odd end record is the one thing verify can remark on.
        body.digest(PackageWriter::md5(content)).u16(0).u16(0).u16(0644).i16(-1).u32(quint32(content.size()));
        body.u8(COMPRESSION_ZLIB_BLOCKS).cstring(QStringLiteral("/rootfs/z")).cstring(QString()).cstring(QString());
        const qint64 payloadSize = payload.size();
        body.bytes(payload);
        HeaderSpec header;
        header.packageTypeCode = 3; // with a script, the least a package the installer takes must carry
        const QByteArray script = "#!/bin/sh\n";
        PackageWriter writer;
        writer.addHeader(header)
            .addChunk(SCRIPT_CHUNK, BodyBuilder().digest(PackageWriter::md5(script)).i16(-1).cstring(QStringLiteral("pre.sh")).bytes(script))
            .addChunk(FILE_CHUNK, body);
        ASSERT_TRUE(writer.writeTo(package()));

        const ToolRun run = verify();
        EXPECT_EQ(run.status, 0) << str(run.err);
        // The stream ends where the added bytes begin. With "tail" that is 4 bytes before the end
        // of the payload, and the warning must name both numbers.
        const qint64 endAt = payloadSize - c.after.size();
        // Only the second text has places for numbers. QString::arg on a text without any prints a
        // complaint of its own, so the first is taken as it stands.
        const QString warning = QString::fromLatin1(c.warning).contains(QLatin1String("%1"))
            ? QString::fromLatin1(c.warning).arg(endAt).arg(payloadSize)
            : QString::fromLatin1(c.warning);
        // A package written by hand carries no integrity chunk: that warning comes first.
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("warning: no integrity chunk: "))) << str(run.err);
        EXPECT_TRUE(run.err.contains(QStringLiteral("\nwarning: offset ")) && run.err.contains(warning)) << str(run.err);
    }
}

} // namespace
