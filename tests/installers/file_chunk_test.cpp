/*
 * Builds packages, runs FileChunk's operations on them and checks the installed file, the log, the
 * partition tables and the stream position. FileSpec describes a chunk and turns it into bytes,
 * openChunk() writes it into a package and opens the stream on its body, and a test then calls the
 * operations. checkWriteRequest(), computeRequiredSpace() and countBytesToProcess() go back to the
 * start of the body, while install() ends behind the fill; the package walks in the last tests
 * depend on both. Conditions, partition tables and the install log outlive a single call, so tests
 * set or reset them before use.
 */
#include "installers/file_chunk.h"

#include "core/constants.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "support/flac_writer.h"
#include "support/chunk_install_test.h"
#include "support/install_state.h"
#include "support/log_lines.h"
#include "support/package_writer.h"
#include "support/sandbox.h"
#include "package/chunk_framing.h"
#include "package/chunk_index.h"
#include "phases/chunk_walk.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <ostream>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// encryptSegments() builds either cipher from this key, and the encrypted cases install only if
// FileChunk decrypts with the same one.
const quint8 DevelopmentKey[8] = {0x56, 0x45, 0x58, 0x4b, 0x45, 0x59, 0x30, 0x31};

QByteArray patternBytes(int size)
{
    QByteArray data(size, '\0');
    // The seed is fixed, so equal sizes give equal bytes on every call. It must not be 0, from
    // which these shifts never get away.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Example: 200 is no multiple of 7, so byte 200 is 200 / 97 = 2, while byte 196 comes from
        // the generator.
        data[i] = char((i % 7 == 0) ? (x & 0xff) : (i / 97) & 0xff); // partly compressible
    }
    return data;
}

QByteArray encryptSegments(const QByteArray &plain, int cipherType)
{
    std::unique_ptr<CBlockCipher> cipher;
    if (cipherType == CIPHER_BLOWFISH)
        cipher = std::make_unique<CBlowFish>(DevelopmentKey);
    else
        cipher = std::make_unique<CDes>(DevelopmentKey);
    quint8 iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    QByteArray out;
    // Each segment of 65536 bytes is encrypted by a call of its own, with the first vector byte
    // one higher than before: 70001 bytes give segments of 65536 and 4465, with 9 and 10.
    for (qsizetype at = 0; at < plain.size(); at += 65536) {
        out += cipher->encryptCbc(plain.mid(at, 65536), iv);
        ++iv[0];
    }
    return out;
}

QByteArray zlibBlockStream(const QByteArray &content)
{
    QByteArray out;
    for (qsizetype at = 0; at < content.size(); at += 40000) {
        const QByteArray block = qCompress(content.mid(at, 40000));
        // The header carries the compressed size without the fill, so a reader has to step over
        // the fill itself. 70001 bytes of content make blocks of 40000 and 30001.
        out += encodeChunkHeader(256, quint32(block.size())) + block +
               fillBytes(block.size());
    }
    // A header of type 257 with size 0 ends the stream; for empty content it is the whole stream.
    return out + encodeChunkHeader(257, 0);
}

struct FileSpec {
    QString destination = QStringLiteral("/rootfs/data/app.bin");
    QByteArray content = patternBytes(1000);
    QByteArray payload; // stored as given; the plain content when empty
    QByteArray digest;  // md5 of the content when empty
    quint16 uid = 0;
    quint16 gid = 0;
    quint16 mode = 0644;
    qint16 condition = -1;
    int compression = COMPRESSION_NONE;
    int cipher = CIPHER_NONE;
    QString date = QStringLiteral("01/15/2021");
    QString time = QStringLiteral("08:30");

    // Writes the fields in the order the chunk stores them: 29 fixed bytes, three terminated
    // strings, then the payload. The size field holds the content size even when the payload is
    // compressed. The payload's own length is not stored, so it has to follow from the chunk size.
    // Compression sits in the low four bits of its byte and the cipher in the high ones: values 1
    // and 2 would give 0x21.
    QByteArray body() const
    {
        BodyBuilder b;
        b.digest(digest.isEmpty() ? PackageWriter::md5(content) : digest)
            .u16(uid)
            .u16(gid)
            .u16(mode)
            .i16(condition)
            .u32(quint32(content.size()))
            .u8(quint8(compression | (cipher << 4)))
            .cstring(destination)
            .cstring(date)
            .cstring(time)
            .bytes(payload.isEmpty() ? content : payload);
        return b.data();
    }
};

class FileChunkTest : public ChunkInstallTest
{
protected:
    void SetUp() override
    {
        // FAT flags are kept in an extended attribute here, which lets a test read them back
        // without a FAT file system.
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        ASSERT_NO_FATAL_FAILURE(ChunkInstallTest::SetUp());
        // install() does not create a missing parent directory, so the default destination needs
        // it in place.
        QDir().mkpath(sandbox.emmc() + QStringLiteral("/rootfs/data"));
    }

    // Writes a package whose first chunk is a file chunk and leaves the
    // stream on its body.
    void openChunk(const QByteArray &body, qint64 declaredSize = -1)
    {
        PackageWriter writer;
        // A negative size means the true one; other values are declared as given, whether or not
        // they fit the body.
        if (declaredSize < 0)
            writer.addChunk(FILE_CHUNK, body);
        else
            writer.addChunkDeclaring(FILE_CHUNK, quint32(declaredSize), body);
        // A second chunk follows, so reading too far runs into real data and not into the end of
        // the file.
        writer.addChunk(XML_CHUNK, QByteArray("next"));
        openFirstChunkOf(writer);
    }

    FileChunk chunk{&notifier};
};

struct Processing {
    const char *name;
    int compression;
    int cipher;
};

void PrintTo(const Processing &p, std::ostream *os) { *os << p.name; }

class FileChunkProcessingTest : public FileChunkTest, public ::testing::WithParamInterface<Processing>
{
};

TEST_P(FileChunkProcessingTest, InstallsContentOwnerAndModeAndEndsAfterTheFill)
{
    const Processing p = GetParam();
    FileSpec spec;
    spec.compression = p.compression;
    spec.cipher = p.cipher;
    spec.uid = 1234;
    spec.gid = 5678;
    spec.mode = 0640;
    // Two encrypted segments, and a FLAC stream of several frames.
    spec.content = patternBytes(p.compression == COMPRESSION_FLAC ? 90000 : 70001);
    // Compressed first and encrypted second, so install() has to decrypt before it decodes.
    QByteArray stored = spec.content;
    if (p.compression == COMPRESSION_FLAC)
        stored = monoFlacStream(spec.content);
    if (p.compression == COMPRESSION_ZLIB_BLOCKS)
        stored = zlibBlockStream(spec.content); // the cipher does not apply to block streams
    else if (p.cipher != CIPHER_NONE)
        stored = encryptSegments(stored, p.cipher);
    // An empty payload would make body() fall back to the plain content, and the chunk would then
    // not hold what its compression field says.
    ASSERT_FALSE(stored.isEmpty());
    spec.payload = stored;
    openChunk(spec.body());

    ASSERT_TRUE(chunk.install(package, context)) << installLogLines().join(QLatin1Char('\n')).toStdString();

    const QString path = onDisk(spec.destination);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), spec.content);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(package.pos(), chunkEnd);
    // Progress is counted in installed bytes, not in stored ones.
    EXPECT_EQ(notifier.total(), spec.content.size());
    const QStringList lines = installLogLines();
    EXPECT_TRUE(lines.contains(QLatin1String("    installing '") + path + QLatin1Char('\'')));
    EXPECT_EQ(lines.last(), QStringLiteral("    completed successfully."));
}

// Three compressions times three ciphers. The names become part of the test names, so they have to
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Payloads, FileChunkProcessingTest,
                         ::testing::Values(Processing{"Plain", COMPRESSION_NONE, CIPHER_NONE},
                                           Processing{"PlainBlowfish", COMPRESSION_NONE, CIPHER_BLOWFISH},
                                           Processing{"PlainDes", COMPRESSION_NONE, CIPHER_DES},
                                           Processing{"Zlib", COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE},
                                           Processing{"ZlibBlowfish", COMPRESSION_ZLIB_BLOCKS, CIPHER_BLOWFISH},
                                           Processing{"ZlibDes", COMPRESSION_ZLIB_BLOCKS, CIPHER_DES},
                                           Processing{"Flac", COMPRESSION_FLAC, CIPHER_NONE},
                                           Processing{"FlacBlowfish", COMPRESSION_FLAC, CIPHER_BLOWFISH},
                                           Processing{"FlacDes", COMPRESSION_FLAC, CIPHER_DES}),
                         [](const ::testing::TestParamInfo<Processing> &info) { return info.param.name; });

// Data that crosses 2 GiB into a package (sparse up to the chunk): reads,
// seeks and the stream position stay 64-bit on 32-bit targets too.
class FileChunkLargeOffsetTest : public FileChunkTest, public ::testing::WithParamInterface<Processing>
{
};

TEST_P(FileChunkLargeOffsetTest, InstallsDataCrossingTwoGiBIntoThePackage)
{
    const Processing p = GetParam();
    FileSpec spec;
    spec.content = patternBytes(200000);
    spec.compression = p.compression;
    spec.cipher = p.cipher;
    spec.payload = p.compression == COMPRESSION_ZLIB_BLOCKS ? zlibBlockStream(spec.content)
                   : p.cipher != CIPHER_NONE               ? encryptSegments(spec.content, p.cipher)
                                                           : spec.content;
    const QByteArray body = spec.body();
    const QByteArray header = encodeChunkHeader(FILE_CHUNK, quint32(body.size()));
    // Puts the middle of the body at about the 2 GiB mark. The plain body has 67 + 200000 bytes;
    // half of that, 100033, is rounded down to 100032, and the chunk starts at 2147383616.
    const qint64 start = (qint64(1) << 31) - (body.size() / 2 & ~3); // a chunk starts on a 4-byte boundary
    const QString name = sandbox.path(QStringLiteral("large.pkg"));
    {
        // The end of the block closes the file, which writes out buffered data before the package
        // is opened.
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(start));
        ASSERT_TRUE(file.seek(start));
        const QByteArray chunkBytes = header + body + fillBytes(body.size());
        ASSERT_EQ(file.write(chunkBytes), chunkBytes.size());
        ASSERT_GT(file.size(), qint64(1) << 31);
    }
    package.setFileName(name);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    // Nothing before this offset is a chunk, so the stream goes straight to the header instead of
    // walking there.
    ASSERT_TRUE(package.seek(start));
    quint32 type = 0;
    quint32 size = 0;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, size));
    ASSERT_EQ(type, quint32(FILE_CHUNK));
    // openChunk() is not used here, so the size that install() works from is set by hand.
    context.chunkSize = size;

    ASSERT_TRUE(chunk.install(package, context)) << installLogLines().join(QLatin1Char('\n')).toStdString();

    QFile installed(onDisk(spec.destination));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(installed.readAll() == spec.content);
    EXPECT_EQ(package.pos(), start + header.size() + body.size() + fillSize(body.size()));
}

// Plain, block-compressed and ciphered data: every way the stream is read.
INSTANTIATE_TEST_SUITE_P(Payloads, FileChunkLargeOffsetTest,
                         ::testing::Values(Processing{"Plain", COMPRESSION_NONE, CIPHER_NONE},
                                           Processing{"Zlib", COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE},
                                           Processing{"PlainBlowfish", COMPRESSION_NONE, CIPHER_BLOWFISH}),
                         [](const ::testing::TestParamInfo<Processing> &info) { return info.param.name; });

TEST_F(FileChunkTest, VfatDestinationGetsFatFlagsInsteadOfOwner)
{
    FileSpec spec;
    spec.destination = QStringLiteral("/tarn_usr/settings.ini");
    spec.mode = 0xA000; // read-only and hidden
    spec.uid = 77;
    openChunk(spec.body());

    ASSERT_TRUE(chunk.install(package, context));

    const QByteArray path = QFile::encodeName(onDisk(spec.destination));
    char word[16] = {};
    // getxattr() adds no terminator, so the last byte of the zeroed buffer is kept free for it.
    const ssize_t length = ::getxattr(path.constData(), "user.vex.fat_attributes", word, sizeof word - 1);
    ASSERT_GT(length, 0);
    // On FAT 0x01 is read-only and 0x02 is hidden, for the two bits set in 0xA000.
    EXPECT_STREQ(word, "0x03");
    struct stat st {};
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_NE(st.st_uid, 77u);
}

TEST_F(FileChunkTest, UnsatisfiedConditionSkipsPayloadAndReportsInstalledSize)
{
    FileSpec spec;
    spec.destination = QStringLiteral("/rootfs/data/optional.bin");
    spec.condition = 5;
    spec.content = patternBytes(1001);
    // The neighbouring condition holds, so a lookup that is off by one would install the file.
    ConditionTable::setCondition(4, true);
    ConditionTable::setCondition(5, false);
    const QByteArray body = spec.body();
    // The body must need fill (1073 bytes, so 3 more), or the position check would not notice a
    // skip that forgets it.
    ASSERT_NE(body.size() % 4, 0);
    openChunk(body);

    ASSERT_TRUE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(onDisk(spec.destination)));
    EXPECT_EQ(package.pos(), chunkEnd);
    // The full size is reported for a skipped file as well, because countBytesToProcess() counts
    // it too; otherwise progress would stop short of the total.
    EXPECT_EQ(notifier.reports, QList<qint64>{1001});
    EXPECT_EQ(installLogLines(), QStringList{QStringLiteral(
                              "        condition [5] not satisfied for file creation: '/rootfs/data/optional.bin'.")});
}

struct InstallFailure {
    const char *name;
    // Alters the chunk so that the install fails.
    void (*alter)(FileSpec &);
    QStringList lines; // after the "installing" line; %1 is the on-disk path
};

void PrintTo(const InstallFailure &f, std::ostream *os) { *os << f.name; }

class FileChunkFailureTest : public FileChunkTest, public ::testing::WithParamInterface<InstallFailure>
{
};

TEST_P(FileChunkFailureTest, LeavesNoFileBehind)
{
    FileSpec spec;
    GetParam().alter(spec);
    const QString path = onDisk(spec.destination);
    // An older file is in place, so the test shows that a failed install leaves neither the new
    // version nor the old one.
    ASSERT_TRUE(Sandbox::writeFile(path, "the version before"));
    openChunk(spec.body());

    EXPECT_FALSE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(path));
    QStringList expected{QLatin1String("    installing '") + path + QLatin1Char('\'')};
    for (const QString &line : GetParam().lines)
        expected << line.arg(path);
    EXPECT_EQ(installLogLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FileChunkFailureTest,
    ::testing::Values(
        InstallFailure{"DigestMismatch", [](FileSpec &s) { s.digest = QByteArray(16, '\x5a'); },
                       {QStringLiteral("        MD5 verify failed on file: '%1'")}},
        InstallFailure{"UnknownCompression", [](FileSpec &s) { s.compression = 3; },
                       {QStringLiteral("    Unknown compression type for file: '%1'"),
                        QStringLiteral("        File extraction failed on file: '%1'")}},
        InstallFailure{"DamagedCiphertext",
                       [](FileSpec &s) {
                           // The content's 1000 bytes fill whole 8-byte blocks, so the padding is
                           // a block of its own. Removing it leaves a length that still divides by
                           // 8, which a check of the length alone would not notice.
                           s.cipher = CIPHER_BLOWFISH;
                           s.payload = encryptSegments(s.content, CIPHER_BLOWFISH);
                           s.payload.chop(8); // the pad block is gone
                       },
                       {QStringLiteral("        File extraction failed on file: '%1'")}}),
    [](const ::testing::TestParamInfo<InstallFailure> &info) { return info.param.name; });

TEST_F(FileChunkTest, MissingDestinationDirectoryCreatesNothing)
{
    FileSpec spec;
    spec.destination = QStringLiteral("/rootfs/absent/app.bin");
    openChunk(spec.body());

    EXPECT_FALSE(chunk.install(package, context));

    const QString path = onDisk(spec.destination);
    EXPECT_FALSE(QFileInfo::exists(onDisk(QStringLiteral("/rootfs/absent"))));
    EXPECT_EQ(installLogLines(), (QStringList{QLatin1String("    installing '") + path + QLatin1Char('\''),
                                       QLatin1String("        Invalid destination directory for file: '") + path +
                                           QLatin1Char('\'')}));
}

TEST_F(FileChunkTest, ParentComponentInDestinationIsRefusedByEveryWalk)
{
    FileSpec spec;
    // The prefix names one partition but the path resolves into another, so space could be counted
    // for the first and the file written to the second.
    spec.destination = QStringLiteral("/rootfs/../tarn_usr/escape.bin");
    openChunk(spec.body());
    const QString path = onDisk(spec.destination);

    EXPECT_FALSE(chunk.checkWriteRequest(package, context));
    EXPECT_FALSE(chunk.computeRequiredSpace(package, context));
    EXPECT_EQ(package.pos(), bodyStart);
    EXPECT_FALSE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(onDisk(QStringLiteral("/tarn_usr/escape.bin"))));
    for (int id = 0; id < PartitionCount; ++id) {
        EXPECT_FALSE(writeRequest(id));
        EXPECT_EQ(requiredBytes(id), 0);
    }
    // One line comes from the two counting calls together, the other two from install().
    EXPECT_EQ(installLogLines(),
              (QStringList{QStringLiteral("\t\tunknown destination partition for file /rootfs/../tarn_usr/escape.bin"),
                           QLatin1String("    installing '") + path + QLatin1Char('\''),
                           QLatin1String("        Invalid destination path for file: '") + path + QLatin1Char('\'')}));
}

TEST_F(FileChunkTest, FieldsRunningPastTheBodyFailWithoutWriting)
{
    FileSpec spec;
    const QByteArray body = spec.body();
    // The declared size ends inside the date, so the payload length would be negative.
    const qint64 declared = 29 + spec.destination.size() + 1 + 3;
    // With the default destination 29 + 20 + 1 + 3 = 53 bytes are declared: the fixed fields, the
    // path, its terminator and three characters of the date.
    openChunk(body.left(int(declared)), declared);

    EXPECT_FALSE(chunk.install(package, context));

    EXPECT_FALSE(QFileInfo::exists(onDisk(spec.destination)));
    // There is no "installing" line, as the length is checked before the install is announced.
    EXPECT_EQ(installLogLines(), QStringList{QLatin1String("        Invalid payload length for file: '") +
                                      onDisk(spec.destination) + QLatin1Char('\'')});
}

qint64 localStamp(int year, int month, int day, int hour, int minute)
{
    // Read as local time, so the expected value moves with the time zone of the machine, as the
    // installed one must.
    return QDateTime(QDate(year, month, day), QTime(hour, minute)).toSecsSinceEpoch();
}

TEST_F(FileChunkTest, DateFollowsTheDateTimeMode)
{
    setHeaderText(HeaderTextCreationDate, QStringLiteral("03/04/2019"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("10:11"));
    // Mode 0 leaves the current time on the file, 1 takes the date from the package header and 2
    // the one in the chunk.
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        FileSpec spec;
        spec.destination = QStringLiteral("/rootfs/data/dated%1.bin").arg(mode);
        openChunk(spec.body());
        context.dateTimeMode = mode;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(chunk.install(package, context));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        package.close();

        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(onDisk(spec.destination)).constData(), &st), 0);
        if (mode == 0) {
            // File times may lag a little behind the clock and are compared in whole seconds,
            // hence one second of slack.
            EXPECT_GE(qint64(st.st_mtime), before - 1);
            EXPECT_LE(qint64(st.st_mtime), after + 1);
        } else {
            // Dates are month first: 03/04/2019 is 4 March.
            const qint64 expected = mode == 1 ? localStamp(2019, 3, 4, 10, 11) : localStamp(2021, 1, 15, 8, 30);
            EXPECT_EQ(qint64(st.st_mtime), expected);
            EXPECT_EQ(qint64(st.st_atime), expected);
        }
    }
}

TEST_F(FileChunkTest, WriteRequestMarksThePartitionAndReturnsToTheBody)
{
    struct Case {
        QString destination;
        qint16 condition;
        int marked; // -1: none
        bool result;
    };
    ConditionTable::setCondition(2, false);
    // An unsatisfied condition is a success that marks nothing, while an unknown partition is a
    // failure.
    const Case cases[] = {
        {QStringLiteral("/tarn_sys/a.bin"), -1, TARN_SYS, true},
        {QStringLiteral("/rootfs/usr/a.bin"), 2, -1, true},
        {QStringLiteral("/nowhere/a.bin"), -1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination.toStdString());
        // Marks stay set until they are reset, so one case would otherwise show up in the next.
        resetPartitionTables();
        FileSpec spec;
        spec.destination = c.destination;
        spec.condition = c.condition;
        openChunk(spec.body());

        EXPECT_EQ(chunk.checkWriteRequest(package, context), c.result);

        EXPECT_EQ(package.pos(), bodyStart);
        // Every partition is checked, so a mark on a wrong one shows. No id equals -1, so in those
        // cases none may be set.
        for (int id = 0; id < PartitionCount; ++id)
            EXPECT_EQ(writeRequest(id), id == c.marked) << id;
        package.close();
    }
    EXPECT_EQ(installLogLines(), QStringList{QStringLiteral("\t\tunknown destination partition for file /nowhere/a.bin")});
}

TEST_F(FileChunkTest, RequiredSpaceSubtractsTheFileItReplaces)
{
    FileSpec spec;
    spec.content = patternBytes(1000);
    const QString path = onDisk(spec.destination);
    ASSERT_TRUE(Sandbox::writeFile(path, QByteArray(5000, 'x')));
    openChunk(spec.body());
    // Some bytes are required already, so the result tells adding from overwriting.
    addRequiredBytes(ROOTFS, 100);

    ASSERT_TRUE(chunk.computeRequiredSpace(package, context));

    EXPECT_EQ(package.pos(), bodyStart);
    // The new file needs 1000 bytes and frees 5000, a change of -4000, which brings the sum to
    // -3900. It is not raised to 0.
    EXPECT_EQ(requiredBytes(ROOTFS), 100 - 4000);
    EXPECT_EQ(installLogLines(), (QStringList{QLatin1String("    file '") + path + QLatin1String("': required size: 1000 bytes."),
                                       QStringLiteral("        existing file size: 5000 bytes."),
                                       QStringLiteral("        effective required size: -4000 bytes.")}));
}

TEST_F(FileChunkTest, RequiredSpaceOfANewFileIsItsSizeAndUnsatisfiedConditionsAddNothing)
{
    ConditionTable::setCondition(1, false);
    FileSpec optional;
    optional.condition = 1;
    openChunk(optional.body());
    ASSERT_TRUE(chunk.computeRequiredSpace(package, context));
    EXPECT_EQ(requiredBytes(ROOTFS), 0);
    package.close();

    FileSpec spec;
    spec.destination = QStringLiteral("/qsm_pcm/new.bin");
    openChunk(spec.body());
    ASSERT_TRUE(chunk.computeRequiredSpace(package, context));
    EXPECT_EQ(requiredBytes(QSM_PCM), 1000);
    EXPECT_EQ(installLogLines().last(), QStringLiteral("        effective required size: 1000 bytes."));
}

TEST_F(FileChunkTest, BytesToProcessCountsInstalledSizeWhateverTheCondition)
{
    // Unlike required space, this count includes a file whose condition fails, since install()
    // reports its size even when it skips it.
    ConditionTable::setCondition(3, false);
    FileSpec spec;
    spec.condition = 3;
    spec.content = patternBytes(777);
    spec.payload = QByteArray(10, 'z'); // the stored size does not count
    openChunk(spec.body());

    ASSERT_TRUE(chunk.countBytesToProcess(package, context));

    EXPECT_EQ(bytesToProcessTotal(), 777);
    EXPECT_EQ(package.pos(), bodyStart);
}

QByteArray dirChunkBody(const QString &destination)
{
    BodyBuilder b;
    b.u16(0).u16(0).u16(0755).i16(-1).cstring(destination);
    return b.data();
}

// Unlike the directory body this one has no mode field, and a one-byte field stands before the two
// paths.
QByteArray linkChunkBody(const QString &linkPath, const QString &target)
{
    BodyBuilder b;
    b.u16(0).u16(0).i16(-1).u8(1).cstring(linkPath).cstring(target);
    return b.data();
}

// The walks of the package reader skip what the counting operations leave
// and continue after what the installing ones consume.
TEST(FileChunkPhasesTest, WalksFindEveryChunkAfterCountedAndConsumedOnes)
{
    Sandbox sandbox;
    sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
    resetInstallState();
    ConditionTable::setCondition(0, false);

    FileSpec plain;
    plain.destination = QStringLiteral("/rootfs/app/a.bin");
    plain.content = patternBytes(1001);
    FileSpec skipped;
    skipped.destination = QStringLiteral("/rootfs/app/b.bin");
    skipped.content = patternBytes(502);
    skipped.condition = 0;
    FileSpec packed;
    packed.destination = QStringLiteral("/tarn_usr/cfg/c.ini");
    packed.content = patternBytes(3003);
    packed.compression = COMPRESSION_ZLIB_BLOCKS;
    packed.payload = zlibBlockStream(packed.content);
    const QByteArray dirs[] = {dirChunkBody(QStringLiteral("/rootfs/app")), dirChunkBody(QStringLiteral("/tarn_usr/cfg"))};
    const QByteArray link = linkChunkBody(QStringLiteral("/rootfs/app/a.lnk"), QStringLiteral("a.bin"));

    // The types are mixed, so every pass has to step over chunks it does not handle and land
    // exactly on the next header.
    PackageWriter writer;
    writer.addHeader()
        .addChunk(DIR_CHUNK, dirs[0])
        .addChunk(FILE_CHUNK, plain.body())
        .addChunk(LINK_CHUNK, link)
        .addChunk(FILE_CHUNK, skipped.body())
        .addChunk(DIR_CHUNK, dirs[1])
        .addChunk(FILE_CHUNK, packed.body());
    const QString packagePath = sandbox.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(writer.writeTo(packagePath));
    RecordingNotifier notifier;
    Pkg pkg(true, &notifier);
    DoNothingVerifier verifier;
    ASSERT_TRUE(pkg.openAndVerify(packagePath, QStringLiteral("001_error.log"), verifier, true));
    pkg.setDateTimeMode(DATE_TIME_ORIGINAL);

    ASSERT_TRUE(pkg.calculateBytesToProcess(sandbox.temp()));
    // Directories and links count with their body size, files with their content size: the three
    // files give 1001 + 502 + 3003 = 4506.
    const qint64 total = dirs[0].size() + dirs[1].size() + link.size() + 1001 + 502 + 3003;
    EXPECT_EQ(bytesToProcessTotal(), total);
    ASSERT_TRUE(pkg.markWriteRequests(KernelDir()));
    for (int id = 0; id < PartitionCount; ++id)
        EXPECT_EQ(writeRequest(id), id == ROOTFS || id == TARN_USR) << id;
    ASSERT_TRUE(pkg.calculateRequiredSpace(sandbox.temp()));
    // The skipped file's 502 bytes are in the total above but need no space.
    EXPECT_EQ(requiredBytes(ROOTFS), 1001);
    EXPECT_EQ(requiredBytes(TARN_USR), 3003);
    // Directories come first, since a file needs its parent in place before it is installed.
    ASSERT_TRUE(pkg.extractDirectories());
    ASSERT_TRUE(pkg.extractFiles(sandbox.temp()));
    ASSERT_TRUE(pkg.extractLinks(sandbox.temp()));

    EXPECT_EQ(Sandbox::readFile(EmmcRoot() + plain.destination).toLatin1(), plain.content);
    EXPECT_FALSE(QFileInfo::exists(EmmcRoot() + skipped.destination));
    EXPECT_EQ(Sandbox::readFile(EmmcRoot() + packed.destination).toLatin1(), packed.content);
    // The link chunk stores the relative target a.bin; symLinkTarget() gives it as an absolute
    // path.
    EXPECT_EQ(QFileInfo(EmmcRoot() + QStringLiteral("/rootfs/app/a.lnk")).symLinkTarget(), EmmcRoot() + plain.destination);
    // What the three passes report must add up to the calculated total, the skipped file included.
    EXPECT_EQ(notifier.total(), total);
    pkg.close(InstallLog::Failed);
}

// The destination check walks each directory once for a run of file chunks.
// A link planted over such a directory by an earlier step of the same install
// (another chunk between two file chunks of one walk, or between two walks)
// is still followed, and the write through it refused.
TEST(FileChunkPhasesTest, LinkPlantedByAnEarlierStepIsStillCaught)
{
    for (const bool sameWalk : {true, false}) {
        SCOPED_TRACE(sameWalk ? "planted between two chunks of one walk" : "planted between two walks");
        Sandbox sandbox;
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        resetInstallState();
        ASSERT_TRUE(InstallLog::open(QString()));
        const QString sub = sandbox.emmc() + QStringLiteral("/rootfs/app/sub");
        const QString outside = sandbox.path(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(sub));
        ASSERT_TRUE(QDir().mkpath(outside));
        FileSpec first;
        first.destination = QStringLiteral("/rootfs/app/sub/a.bin");
        FileSpec second;
        second.destination = QStringLiteral("/rootfs/app/sub/b.bin");
        PackageWriter writer;
        writer.addHeader()
            .addChunk(FILE_CHUNK, first.body())
            .addChunk(XML_CHUNK, QByteArray("step"))
            .addChunk(FILE_CHUNK, second.body());
        CompositeFile package;
        ChunkBodySpan span;
        ASSERT_NO_FATAL_FAILURE(openFirstChunk(writer, sandbox.path(QStringLiteral("update.pkg")), package, span));
        // Removes the directory with whatever is in it and puts a link to a place outside the
        // target tree under its name.
        const auto plant = [&] { ASSERT_TRUE(QDir(sub).removeRecursively() && QFile::link(outside, sub)); };

        RecordingNotifier notifier;
        // One object serves both installs, so whatever it remembers about checked directories
        // lives on from the first to the second.
        FileChunk chunk(&notifier);
        ChunkIndex index;
        ExtractionContext context;
        std::vector<bool> installed;
        // A walk that installs the file chunks numbered from..to-1.
        const auto install = [&](size_t from, size_t to) {
            // Numbering starts anew in each walk and goes up for skipped files too, so install(1,
            // 2) picks b.bin although a.bin comes first.
            size_t number = 0;
            bool ok = false;
            ChunkWalk::walkChunks(package, index, context, [&](quint32 type) {
                // The XML chunk lies between the two files, so this runs after a.bin is installed
                // and before b.bin is reached.
                if (type == XML_CHUNK && sameWalk)
                    plant();
                if (type != FILE_CHUNK)
                    return ChunkWalk::Step::Skip;
                const size_t file = number++;
                if (file < from || file >= to)
                    return ChunkWalk::Step::Skip;
                installed.push_back(chunk.install(package, context));
                return ChunkWalk::afterConsume(installed.back());
            }, ok);
        };
        if (sameWalk) {
            install(0, 2);
        } else {
            install(0, 1);
            plant();
            install(1, 2);
        }
        // Both installs must have been tried before the list is indexed; a walk that stopped early
        // would leave it shorter.
        ASSERT_EQ(installed.size(), 2u);
        EXPECT_TRUE(installed[0]);
        EXPECT_FALSE(installed[1]);
        // A false result is not enough: a write through the link would have left b.bin here.
        EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/b.bin")));
        InstallLog::close(InstallLog::Suspended);
    }
}

} // namespace
