/*
 * Exercises how a chunk turns package bytes into a destination file: plain copies, encrypted
 * segments, zlib block records and FLAC, with and without an MD5 check. Each test builds a payload
 * in memory, places it in a package opened at the payload's start, runs one extraction and
 * compares the result, the written bytes, the sizes reported to the notifier and the package
 * position. Ciphertext is made by OpenSSL with the key of the key provider. Notifier and
 * destination live as long as the test, so loops clear or overwrite them between rounds where
 * leftovers would count.
 */
#include "package/chunk.h"

#include "core/install_log.h"
#include "package/composite_file.h"
#include "payload/key_provider.h"
#include "openssl_cbc.h"
#include "support/flac_writer.h"
#include "support/package_file.h"
#include "support/package_writer.h"
#include "support/recording_notifier.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include <sys/stat.h>

namespace {

using openssl_cbc::Algorithm;

// Record types inside a block stream: 256 carries one qCompress block and 257 ends the stream. The
// malformed cases use 258 as a type the reader must refuse.
constexpr quint32 CompressedBlock = 256;
constexpr quint32 CompressedEnd = 257;

// Gives the tests a chunk on which to call the extraction methods directly. install() is a stub
// that no test here calls.
class PayloadChunk : public Chunk
{
public:
    explicit PayloadChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}
    bool install(CompositeFile &, ExtractionContext &) override { return false; }
};

// Reproducible test bytes. The i / 509 term keeps 64 KiB blocks from being equal: i * 13 alone
// repeats every 256 bytes, so a swapped or repeated block would go unnoticed. With it, byte 0 is 0
// while byte 65536 is 128.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 13 + i / 509);
    return bytes;
}

// Builds one record of a block stream: header, data, then the fill for that size. The fill is
// worked out from the record's own size, not from its place in the stream, so records can simply
// be concatenated.
QByteArray record(quint32 type, const QByteArray &data, qint64 declaredSize = -1)
{
    const quint32 size = declaredSize < 0 ? quint32(data.size()) : quint32(declaredSize);
    return encodeChunkHeader(type, size) + data + fillBytes(size);
}

// Cuts the plain bytes every 65536 and encrypts each piece as a segment of its own, with its own
// vector and pad. A full piece grows to 8 + 65536 + 8 = 65552 bytes, because an input of whole
// blocks still gets a full block of padding. The offset == 0 clause lets empty input yield one
// segment of 16 bytes; otherwise a size that is an exact multiple gets no extra segment.
QByteArray encryptPayload(Algorithm algorithm, const QByteArray &plain)
{
    KeyProviderDefault &provider = KeyProviderDefault::instance();
    const QByteArray key(reinterpret_cast<const char *>(provider.key()), provider.keyLength());
    QByteArray payload;
    for (qint64 offset = 0; offset == 0 || offset < plain.size(); offset += 65536)
        payload += openssl_cbc::encryptSegment(algorithm, key, "initvect", plain.mid(offset, 65536));
    return payload;
}

// Owns the package, the destination path and the chunk, so that a test can look at the package
// position and the written file after the extraction has returned.
class PayloadExtractionTest : public testing::Test
{
protected:
    // The package: lead-in, the given bytes, then a trailer the extraction must not touch.
    CompositeFile &packageWith(const QByteArray &payload)
    {
        package = std::make_unique<CompositeFile>();
        // The previous CompositeFile is already destroyed when update.pkg is written again, so a
        // reference returned by an earlier call must not be used any more.
        openPackageFile(PackageWriter().addRaw(payload).addRaw(Trailer), dir.filePath(QStringLiteral("update.pkg")),
                        *package, PackageLeadInSize);
        return *package;
    }

    // Takes the length apart from the payload, so that a test can declare more or less than the
    // package holds. It is narrowed to quint32, which makes 0xFFFFFFFF the largest length that can
    // be tried.
    bool extract(const QByteArray &payload, qint64 length, int compression = COMPRESSION_NONE, int cipher = CIPHER_NONE)
    {
        return chunk.extractPayload(packageWith(payload), quint32(length), destination, compression, cipher);
    }

    QByteArray writtenBytes() const { return Sandbox::readBytes(destination); }
    // After a successful extraction this should be the lead-in plus the payload, which is the
    // first byte of the trailer.
    qint64 position() const { return package->pos(); }

    const QByteArray Trailer = QByteArray("TRAILER!");
    // destination is initialised from dir, and members are initialised in the order of their
    // declaration, so dir has to stay in front of it.
    QTemporaryDir dir;
    QString destination = dir.filePath(QStringLiteral("out.bin"));
    RecordingNotifier notifier;
    PayloadChunk chunk{&notifier};
    std::unique_ptr<CompositeFile> package;
};

TEST_F(PayloadExtractionTest, CopiesPlainPayloads)
{
    // The sizes cover nothing at all, a single byte, one byte more than a 64 KiB block, several
    // blocks with a remainder, and several MiB with an odd tail.
    for (const qint64 size : {0, 1, 65537, 3 * 65536 + 10, 5 * 1048576 + 3}) {
        SCOPED_TRACE(size);
        notifier.reports.clear();
        // With the old file gone, the exists check below proves that even a payload of 0 bytes
        // creates its destination.
        QFile::remove(destination);
        const QByteArray payload = pattern(size);
        ASSERT_TRUE(extract(payload, size));
        EXPECT_TRUE(QFileInfo::exists(destination));
        EXPECT_EQ(writtenBytes(), payload);
        EXPECT_EQ(notifier.total(), size);
        // How the total is split into reports is left open here; only a report of 0 bytes is ruled
        // out.
        EXPECT_FALSE(notifier.reports.contains(0));
        EXPECT_EQ(position(), PackageLeadInSize + size);
    }
}

TEST_F(PayloadExtractionTest, CopiesBlockByBlockWhereTheKernelRefuses)
{
    // The kernel copies only between regular files.
    const QByteArray payload = pattern(65537);
    ASSERT_TRUE(chunk.extractPayload(packageWith(payload), quint32(payload.size()), QStringLiteral("/dev/null"),
                                     COMPRESSION_NONE, CIPHER_NONE));
    // On this path the split is fixed: 65537 bytes are one full block of 65536 and then 1.
    EXPECT_EQ(notifier.reports, (QList<qint64>{65536, 1}));
    EXPECT_EQ(position(), PackageLeadInSize + payload.size());
}

TEST_F(PayloadExtractionTest, TruncatesAnExistingDestination)
{
    // Without truncation, 997 of these bytes would remain behind "abc".
    ASSERT_TRUE(Sandbox::writeFile(destination, QByteArray(1000, 'x')));
    ASSERT_TRUE(extract("abc", 3));
    EXPECT_EQ(writtenBytes(), QByteArray("abc"));
}

TEST_F(PayloadExtractionTest, CopiesAcrossPackageVolumes)
{
    const QByteArray payload = pattern(100000);
    // The package is a little over 100000 bytes and is cut every 40000, which gives three volumes
    // with the payload crossing both cuts.
    const QStringList volumes =
        PackageWriter().addRaw(payload).writeVolumes(dir.filePath(QStringLiteral("split.pkg")), 40000);
    ASSERT_EQ(volumes.size(), 3);
    CompositeFile split;
    // Only the first volume is named; the CompositeFile has to find the others by itself.
    split.setFileName(volumes.first());
    ASSERT_TRUE(split.open(QIODevice::ReadOnly));
    ASSERT_TRUE(split.seek(PackageLeadInSize));
    ASSERT_TRUE(chunk.extractPayload(split, quint32(payload.size()), destination, COMPRESSION_NONE, CIPHER_NONE));
    EXPECT_EQ(writtenBytes(), payload);
    // The first report covers 65536 bytes although a volume ends before that, so a block must be
    // filled across the cut and not end at it.
    EXPECT_EQ(notifier.reports, (QList<qint64>{65536, 100000 - 65536}));
}

TEST_F(PayloadExtractionTest, PayloadLongerThanThePackageFails)
{
    const QByteArray payload = pattern(5000);
    // The smaller length is 5000 + 8 + 1 = 5009, the first one that the trailer can no longer
    // satisfy. The other is the largest a quint32 holds.
    for (qint64 length : {qint64(payload.size() + Trailer.size() + 1), qint64(0xFFFFFFFF)}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(extract(payload, length));
        EXPECT_FALSE(extract(payload, length, COMPRESSION_NONE, CIPHER_BLOWFISH));
        EXPECT_FALSE(extract(payload, length, COMPRESSION_FLAC));
    }
}

TEST_F(PayloadExtractionTest, DestinationThatCannotBeCreatedFails)
{
    destination = dir.filePath(QStringLiteral("missing/out.bin"));
    EXPECT_FALSE(extract("abc", 3));
    // The stream is only an end record with nothing to inflate, which leaves the missing parent
    // directory as the cause of the failure.
    EXPECT_FALSE(extract(record(CompressedEnd, {}), 0, COMPRESSION_ZLIB_BLOCKS));
}

TEST_F(PayloadExtractionTest, FifoAtTheDestinationFailsWithoutWaitingForAReader)
{
    // Opened for writing the usual way, a FIFO holds the install until a reader comes.
    destination = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(destination).constData(), 0600), 0);
    const QByteArray plain = pattern(5000);
    EXPECT_FALSE(extract(plain, plain.size()));
    // The encrypted payload is well formed, so the destination is what makes it fail. Each kind of
    // payload gets its own try at the FIFO, and one that did wait for a reader would hang the test
    // rather than fail it.
    const QByteArray des = encryptPayload(Algorithm::Des, plain);
    EXPECT_FALSE(extract(des, des.size(), COMPRESSION_NONE, CIPHER_DES));
    EXPECT_FALSE(extract(record(CompressedEnd, {}), 0, COMPRESSION_ZLIB_BLOCKS));
    const QByteArray flac = monoFlacStream(plain);
    EXPECT_FALSE(extract(flac, flac.size(), COMPRESSION_FLAC));
    struct stat info;
    // The refused extraction must also leave the FIFO in place instead of putting a regular file
    // there.
    ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(PayloadExtractionTest, DecryptsEncryptedPayloads)
{
    for (Algorithm algorithm : {Algorithm::Blowfish, Algorithm::Des}) {
        const int cipher = algorithm == Algorithm::Blowfish ? CIPHER_BLOWFISH : CIPHER_DES;
        // Lengths 8, 11 and 15 take pads of 8, 5 and 1 bytes. Each ends up as 16 bytes of
        // ciphertext, so with its vector the second segment always has 24 bytes.
        for (int m : {8, 11, 15}) {
            SCOPED_TRACE(QStringLiteral("cipher %1, m %2").arg(cipher).arg(m).toStdString());
            notifier.reports.clear();
            const QByteArray plain = pattern(65536 + m);
            const QByteArray payload = encryptPayload(algorithm, plain);
            ASSERT_EQ(payload.size(), 65552 + 24);
            ASSERT_TRUE(extract(payload, payload.size(), COMPRESSION_NONE, cipher));
            EXPECT_EQ(writtenBytes(), plain);
            // Reports count the decrypted bytes written, without vectors and pads, while the
            // position below counts the encrypted bytes consumed.
            EXPECT_EQ(notifier.reports, (QList<qint64>{65536, m}));
            EXPECT_EQ(position(), PackageLeadInSize + payload.size());
        }
    }
}

TEST_F(PayloadExtractionTest, InvalidEncryptedPayloadsFail)
{
    const QByteArray good = encryptPayload(Algorithm::Blowfish, pattern(65536 + 9));
    QByteArray badPad = good;
    badPad[badPad.size() - 1] = char(badPad[badPad.size() - 1] ^ 0x5A); // garbles the last plaintext block

    EXPECT_FALSE(extract(badPad, badPad.size(), COMPRESSION_NONE, CIPHER_BLOWFISH));
    // This is one segment of vector and pad that decrypts to nothing. It is refused, although an
    // unencrypted payload of 0 bytes is accepted.
    const QByteArray empty = encryptPayload(Algorithm::Blowfish, QByteArray());
    EXPECT_FALSE(extract(empty, empty.size(), COMPRESSION_NONE, CIPHER_BLOWFISH));
    // The second segment has 24 bytes, so cutting 4 leaves 12 of ciphertext, which is not a
    // multiple of the 8-byte block.
    EXPECT_FALSE(extract(good, good.size() - 4, COMPRESSION_NONE, CIPHER_BLOWFISH));
    // The payload itself is good here, so it is the cipher argument 3 that gets refused.
    EXPECT_FALSE(extract(good, good.size(), COMPRESSION_NONE, 3));
    // The key is right but the cipher is not.
    EXPECT_FALSE(extract(good, good.size(), COMPRESSION_NONE, CIPHER_DES));
}

TEST_F(PayloadExtractionTest, DamagedSegmentLeavesTheSegmentsBeforeItWritten)
{
    // Segments are decrypted in batches on several threads; what is written
    // must still be the run of good segments in front of the damaged one.
    const QByteArray plain = pattern(40 * 65536 + 100);
    // The plain bytes make 41 segments, numbered 0 to 40; the first, a middle one and the short
    // last one are damaged in turn.
    for (const int damaged : {0, 20, 40}) {
        SCOPED_TRACE(damaged);
        notifier.reports.clear();
        // Encrypted anew in each round, so that the damage of the previous round is not carried
        // along.
        QByteArray payload = encryptPayload(Algorithm::Des, plain);
        // Full segments end at multiples of 65552. The last has only 112 bytes (8 of vector, 100
        // of data, 4 of pad), so for it qMin picks the payload's end.
        const qint64 lastByte = qMin<qint64>(qint64(damaged + 1) * 65552, payload.size()) - 1;
        payload[lastByte] = char(payload[lastByte] ^ 0x77); // breaks that segment's pad
        EXPECT_FALSE(extract(payload, payload.size(), COMPRESSION_NONE, CIPHER_DES));
        EXPECT_EQ(writtenBytes(), plain.left(qint64(damaged) * 65536));
        EXPECT_EQ(notifier.total(), qint64(damaged) * 65536);
    }
}

TEST_F(PayloadExtractionTest, InflatesABlockStream)
{
    const QByteArray parts[] = {pattern(1000001), QByteArray(), QByteArray("tail of the file"), pattern(3)};
    QByteArray stream;
    QByteArray expected;
    for (const QByteArray &part : parts) {
        // An empty part still makes a record, as qCompress puts a length in front even when there
        // is no data.
        stream += record(CompressedBlock, qCompress(part));
        expected += part;
    }
    stream += record(CompressedEnd, {});

    // The stream is not encrypted in either round: the cipher argument must have no effect on
    // block streams.
    for (int cipher : {CIPHER_NONE, CIPHER_BLOWFISH}) {
        SCOPED_TRACE(cipher);
        notifier.reports.clear();
        // The length argument plays no part in a block stream.
        ASSERT_TRUE(extract(stream, 0, COMPRESSION_ZLIB_BLOCKS, cipher));
        EXPECT_EQ(writtenBytes(), expected);
        // There is one report per block with its inflated size, however large, and the empty block
        // reports 0, which plain copying does not do.
        EXPECT_EQ(notifier.reports, (QList<qint64>{1000001, 0, 16, 3}));
        EXPECT_EQ(position(), PackageLeadInSize + stream.size());
    }
}

TEST_F(PayloadExtractionTest, RejectsMalformedBlockStreams)
{
    const QByteArray first = record(CompressedBlock, qCompress(QByteArray("first block")));
    const QByteArray end = record(CompressedEnd, {});
    QByteArray corrupt = qCompress(pattern(5000));
    corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0xFF);
    QByteArray wrongLength = qCompress(QByteArray("abc"));
    // qCompress begins with the plain size as four big-endian bytes, so index 3 is the lowest byte
    // and index 0 the highest.
    wrongLength[3] = 4; // declares 4 bytes, the stream gives 3
    // Length words a qCompress block of the packaging tool never carries; nothing that large may be allocated.
    QByteArray huge = qCompress(QByteArray("abc"));
    // The length now reads 0xA0000003, about 2.5 GiB, while the compressed data is still that of
    // "abc".
    huge[0] = char(0xA0);
    QByteArray understated = qCompress(QByteArray(4 << 20, 'z'));
    understated[0] = understated[1] = 0;
    understated[2] = 0x03;
    understated[3] = char(0xE8); // 1000 bytes declared, 4 MiB inside

    struct Case {
        const char *name;
        QByteArray stream;
    };
    // Most cases put a good record first, so the reader has to notice the fault in mid-stream.
    // 1048577 is one byte over the limit, and two bytes of data are too few for the four-byte
    // length. In the first case the reader meets the trailer where the end record should be.
    const Case cases[] = {
        {"missing end record", first},
        {"record over 1 MiB", first + record(CompressedBlock, QByteArray(1048577, 'x')) + end},
        {"record past the package end", first + encodeChunkHeader(CompressedBlock, 4096) + "abc"},
        {"unknown record type", first + record(258, QByteArray("data")) + end},
        {"corrupt block", first + record(CompressedBlock, corrupt) + end},
        {"block shorter than its length field", first + record(CompressedBlock, QByteArray("\0\0", 2)) + end},
        {"block of wrong length", first + record(CompressedBlock, wrongLength) + end},
        {"block declaring 2.5 GB", first + record(CompressedBlock, huge) + end},
        {"block holding more than it declares", first + record(CompressedBlock, understated) + end},
        {"truncated record header", first + QByteArray("\x00\x01\x00", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(extract(c.stream, c.stream.size(), COMPRESSION_ZLIB_BLOCKS));
    }
    // Exactly 1 MiB of data is still allowed: stored (level 0) blocks have a fixed overhead.
    qint64 plainSize = 1048576;
    QByteArray stored = qCompress(pattern(plainSize), 0);
    // Level 0 output is longer than its input, so each pass shortens the plain bytes by the excess
    // and compresses again. The assertion after the loop makes sure it landed on the limit and not
    // below it.
    while (stored.size() > 1048576) {
        plainSize -= stored.size() - 1048576;
        stored = qCompress(pattern(plainSize), 0);
    }
    ASSERT_EQ(stored.size(), 1048576);
    EXPECT_TRUE(extract(record(CompressedBlock, stored) + end, 0, COMPRESSION_ZLIB_BLOCKS));
    EXPECT_EQ(writtenBytes(), pattern(plainSize));
}

// A stream may not write more than the installed size its chunk declares.
TEST_F(PayloadExtractionTest, BlockStreamStopsAtTheOutputLimit)
{
    const QByteArray stream = record(CompressedBlock, qCompress(pattern(2000)))
        + record(CompressedBlock, qCompress(pattern(1000))) + record(CompressedEnd, {});
    EXPECT_FALSE(chunk.extractPayload(packageWith(stream), 0, destination, COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE, 2999));
    // The blocks add up to 3000. With a limit of 2999 the second is dropped whole, leaving 2000
    // bytes and not 2999.
    EXPECT_EQ(writtenBytes().size(), 2000);
    EXPECT_TRUE(chunk.extractPayload(packageWith(stream), 0, destination, COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE, 3000));
    EXPECT_EQ(writtenBytes().size(), 3000);
}

TEST_F(PayloadExtractionTest, BlockStreamWithoutEndKeepsWhatWasWritten)
{
    const QByteArray stream = record(CompressedBlock, qCompress(QByteArray("kept")));
    EXPECT_FALSE(extract(stream, stream.size(), COMPRESSION_ZLIB_BLOCKS));
    // The failure neither removes nor empties the destination; blocks inflated before it stay.
    EXPECT_EQ(writtenBytes(), QByteArray("kept"));
}

TEST_F(PayloadExtractionTest, UnknownCompressionTypeIsLoggedAndCreatesNoFile)
{
    Sandbox sandbox;
    ASSERT_TRUE(InstallLog::open(QString()));
    const bool result = extract("abc", 3, 3);
    const QString log = Sandbox::readFile(InstallLog::currentPath());
    InstallLog::close(InstallLog::Failed);

    EXPECT_FALSE(result);
    // The type must be rejected before the destination is opened, since opening would create the
    // file.
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_TRUE(log.contains(QStringLiteral(" - ") + QStringLiteral("    Unknown compression type for file: '")
                             + destination + QStringLiteral("'\r\n")))
        << log.toStdString();
}

TEST_F(PayloadExtractionTest, DigestedPayloadIsCheckedAndItsFillConsumed)
{
    const QByteArray payload = pattern(4097); // body 4113 bytes: 3 fill bytes
    // The size passed on covers the 16 digest bytes and the payload, 16 + 4097 = 4113, but not the
    // fill, which the extraction has to skip by itself.
    const QByteArray body = PackageWriter::md5(payload) + payload;
    CompositeFile &pkg = packageWith(body + QByteArray(3, '\0'));
    ASSERT_TRUE(chunk.extractDigestedPayload(pkg, destination, quint32(body.size())));
    EXPECT_EQ(writtenBytes(), payload);
    EXPECT_EQ(position(), PackageLeadInSize + body.size() + 3);

    QByteArray wrong = body;
    wrong[0] = char(wrong[0] ^ 1);
    EXPECT_FALSE(chunk.extractDigestedPayload(packageWith(wrong), destination, quint32(wrong.size())));
    // 15 bytes cannot even hold the digest. The size in the next call runs past the package, where
    // only the 8-byte trailer follows the body.
    EXPECT_FALSE(chunk.extractDigestedPayload(packageWith(body), destination, 15));
    EXPECT_FALSE(chunk.extractDigestedPayload(packageWith(body), destination, quint32(body.size() + 100)));
}

TEST_F(PayloadExtractionTest, CheckedPayloadsOfEveryKind)
{
    // Large enough for the check to run alongside the writing; the destination
    // holds other bytes of the same length beforehand, which must not be hashed.
    const QByteArray plain = pattern(3 * 1048576 + 5);
    QByteArray wrongDigest = QCryptographicHash::hash(plain, QCryptographicHash::Md5);
    wrongDigest[0] = char(wrongDigest[0] ^ 1);
    QByteArray blocks;
    for (qint64 offset = 0; offset < plain.size(); offset += 1000000)
        blocks += record(CompressedBlock, qCompress(plain.mid(offset, 1000000)));
    blocks += record(CompressedEnd, {});
    struct Kind {
        const char *name;
        QByteArray payload;
        int compression;
        int cipher;
        QByteArray expected;
    };
    // expected is what the destination must hold. The plain size, 3145733, is odd, and the FLAC
    // case expects the last byte to be missing.
    const Kind kinds[] = {
        {"plain", plain, COMPRESSION_NONE, CIPHER_NONE, plain},
        {"blowfish", encryptPayload(Algorithm::Blowfish, plain), COMPRESSION_NONE, CIPHER_BLOWFISH, plain},
        {"zlib", blocks, COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE, plain},
        {"flac", monoFlacStream(plain), COMPRESSION_FLAC, CIPHER_NONE, plain.left(plain.size() - 1)},
        {"small", plain.left(1000), COMPRESSION_NONE, CIPHER_NONE, plain.left(1000)},
    };
    using Check = Chunk::PayloadCheck;
    // Each kind runs with the right digest, with a wrong one, and cut short by 17 bytes. The
    // trailer can stand in for 8 of those, so the package is still 9 bytes short of the declared
    // size.
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const QByteArray &expected = k.expected;
        // The digest is taken over the extracted bytes, not over the packed payload.
        const QByteArray expectedDigest = QCryptographicHash::hash(expected, QCryptographicHash::Md5);
        for (const bool right : {true, false}) {
            ASSERT_TRUE(Sandbox::writeFile(destination, QByteArray(expected.size(), 'x')));
            const Check check = chunk.extractCheckedPayload(packageWith(k.payload), quint32(k.payload.size()),
                                                            destination, k.compression, k.cipher,
                                                            right ? expectedDigest : wrongDigest);
            EXPECT_EQ(check, right ? Check::Intact : Check::DigestDiffers);
            // A differing digest is only reported: the file is written in full and the payload
            // consumed, just as with the right one.
            EXPECT_EQ(writtenBytes(), expected);
            EXPECT_EQ(position(), PackageLeadInSize + k.payload.size());
        }
        // A payload cut short fails as an extraction, whatever the digest.
        EXPECT_EQ(chunk.extractCheckedPayload(packageWith(k.payload.left(k.payload.size() - 17)),
                                              quint32(k.payload.size()), destination, k.compression, k.cipher,
                                              expectedDigest),
                  Check::ExtractionFailed);
    }
}

TEST(VerifyFileMd5Test, ComparesTheWholeFileWithTheDigest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    const QByteArray data = pattern(100000);
    ASSERT_TRUE(Sandbox::writeFile(path, data));
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Md5);

    EXPECT_TRUE(verifyFileMd5(digest, path));
    QByteArray other = digest;
    // Changing only the last of the 16 bytes shows that the comparison reaches the digest's end.
    other[15] = char(other[15] ^ 1);
    EXPECT_FALSE(verifyFileMd5(other, path));
    // A correct but shortened digest must not pass as a matching prefix.
    EXPECT_FALSE(verifyFileMd5(digest.left(15), path));
    EXPECT_FALSE(verifyFileMd5(digest, dir.filePath(QStringLiteral("missing"))));

    const QString empty = dir.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(Sandbox::writeFile(empty, QByteArray()));
    EXPECT_TRUE(verifyFileMd5(QByteArray::fromHex("d41d8cd98f00b204e9800998ecf8427e"), empty));
}

} // namespace
