/*
 * Synthetic audio is encoded to FLAC in memory, placed between unrelated bytes in a package file,
 * and extracted with extractFlacPayload. The file written is then compared with bytes computed
 * straight from the samples, so the reference does not depend on the decoder. SummingNotifier adds
 * up the reported progress, which must match the size of the output even after a failed run.
 * PayloadPackage leaves the file positioned at the payload, where extraction has to start. The
 * failing cases damage the stream, the encryption, the declared size, the strategy or the
 * destination, and check what is left on disk.
 */
#include "core/install_progress_notifier.h"
#include "package/composite_file.h"
#include "payload/block_cipher.h"
#include "payload/block_cipher_strategy.h"
#include "payload/flac_extraction.h"
#include "payload/flac_shared_buffer.h"
#include "payload/processing_strategy.h"
#include "support/flac_writer.h"
#include "support/message_capture.h"
#include "support/package_file.h"
#include "support/package_writer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <random>
#include <vector>

namespace {

// Samples are stored interleaved: value i belongs to channel i % channels. The size of the vector
// must therefore be a multiple of channels.
struct Audio {
    int channels = 1;
    int bitsPerSample = 16;
    std::vector<FLAC__int32> interleaved;

    // Counts samples per channel, not FLAC frames: 100000 interleaved values in two channels give
    // 50000.
    quint32 frames() const { return quint32(interleaved.size() / size_t(channels)); }

    // What the installer must write: channel 0, low 16 bits, little-endian.
    QByteArray expectedOutput() const
    {
        QByteArray out;
        out.reserve(qsizetype(frames()) * 2);
        for (size_t i = 0; i < interleaved.size(); i += size_t(channels)) {
            // The conversion to quint16 wraps instead of clamping, so a 24-bit sample loses its
            // top byte (0x123456 becomes 0x3456) and -1 becomes 0xffff.
            const quint16 v = quint16(interleaved[i]);
            out.append(char(v & 0xff));
            out.append(char(v >> 8));
        }
        return out;
    }
};

// Channels that differ from each other, so a wrong channel shows; a mix of a
// tone and noise so that frames are neither trivial nor incompressible.
Audio makeAudio(int channels, int bitsPerSample, quint32 frames, double noiseShare = 0.1)
{
    Audio audio;
    audio.channels = channels;
    audio.bitsPerSample = bitsPerSample;
    // Largest positive value of the bit depth: 32767 for 16 bits, 8388607 for 24.
    const FLAC__int32 maxValue = (1 << (bitsPerSample - 1)) - 1;
    // The seed depends on nothing but the format, so runs are repeatable and a failure can be
    // reproduced. Mono 16-bit seeds with 1234 + 116 = 1350.
    std::mt19937 random(1234u + quint32(channels * 100 + bitsPerSample));
    std::uniform_int_distribution<FLAC__int32> noise(-maxValue, maxValue);
    audio.interleaved.reserve(size_t(frames) * size_t(channels));
    for (quint32 f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            // A sawtooth from -1 to 0.99, scaled. Channel 0 steps by 3 per frame and channel 1 by
            // 4, so their periods are 200 and 50 frames. With the default share of 0.1 the tone
            // reaches 0.72 of maxValue and the noise adds at most 0.1, so a sample stays within
            // its bit depth. A share of 1.0 cancels the tone and leaves pure noise.
            const double tone = 0.8 * (1.0 - noiseShare) * maxValue * ((f * (c + 3)) % 200 / 100.0 - 1.0);
            const double v = tone + noiseShare * noise(random);
            audio.interleaved.push_back(FLAC__int32(v));
        }
    }
    return audio;
}

// Returns the complete stream. The checks are EXPECT because ASSERT can be used only in functions
// returning void; a failed step is reported and the test goes on with whatever bytes came out.
QByteArray encodeFlac(const Audio &audio, unsigned blocksize = 4096)
{
    MemoryFlacEncoder encoder;
    EXPECT_TRUE(encoder.set_channels(unsigned(audio.channels)));
    EXPECT_TRUE(encoder.set_bits_per_sample(unsigned(audio.bitsPerSample)));
    EXPECT_TRUE(encoder.set_sample_rate(44100));
    EXPECT_TRUE(encoder.set_compression_level(5));
    EXPECT_TRUE(encoder.set_blocksize(blocksize));
    // Frames above 16384 samples lie outside the streamable subset.
    EXPECT_TRUE(encoder.set_streamable_subset(blocksize <= 16384));
    // The settings have to be made before init, as the encoder refuses changes once it is
    // initialised.
    EXPECT_EQ(encoder.init(), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    const quint32 step = 65536;
    for (quint32 f = 0; f < audio.frames(); f += step) {
        const quint32 n = qMin(step, audio.frames() - f);
        // The count is per channel while the pointer moves over interleaved values, hence the
        // multiplication. For 100000 stereo frames the second call starts at value 131072 and
        // passes the remaining 34464 frames.
        EXPECT_TRUE(encoder.process_interleaved(audio.interleaved.data() + size_t(f) * size_t(audio.channels), n));
    }
    // Encodes the samples still held back for an incomplete last block, so the bytes must not be
    // taken before this.
    EXPECT_TRUE(encoder.finish());
    return encoder.bytes;
}

// The fields have no lock; the tests read them after extractFlacPayload has returned.
class SummingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override
    {
        total += nBytes;
        ++reports;
        // Output consists of two-byte samples, so a report that is odd, zero or negative cannot
        // stand for whole samples written.
        if (nBytes <= 0 || nBytes % 2 != 0)
            ++oddReports;
    }

    qint64 total = 0;
    int reports = 0;
    int oddReports = 0;
};

// A package file holding the payload after some unrelated bytes, opened and
// positioned at the payload.
class PayloadPackage
{
public:
    // The bytes on both sides differ from the payload's start and end, so extraction that ignores
    // the current position, or reads on past the payload, shows up in the output or in file.pos().
    explicit PayloadPackage(const QByteArray &payload)
    {
        PackageWriter writer;
        writer.addRaw(QByteArray(37, 'x'));
        // Taken between the two additions, so it is the position of the payload's first byte.
        offset = writer.offset();
        writer.addRaw(payload);
        writer.addRaw(QByteArray(11, 'y'));
        openPackageFile(writer, dir.filePath(QStringLiteral("payload.pkg")), file, offset);
    }

    QString outputPath(const QString &name = QStringLiteral("out.raw")) const { return dir.filePath(name); }

    // Declared before file, so it is created first and destroyed last: the package object is gone
    // before its directory is removed.
    QTemporaryDir dir;
    CompositeFile file;
    qint64 offset = 0;
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A missing file yields nine bytes instead of none, so the tests that expect an empty output
    // also prove that the file was created.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// One row of the format table. blocksize is the number of samples per channel in a FLAC frame, and
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct FormatCase {
    const char *name;
    int channels;
    int bitsPerSample;
    quint32 frames;
    unsigned blocksize;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class FlacFormatTest : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(FlacFormatTest, WritesChannelZeroAsLowSixteenBits)
{
    const FormatCase &c = GetParam();
    const Audio audio = makeAudio(c.channels, c.bitsPerSample, c.frames);
    const QByteArray flac = encodeFlac(audio, c.blocksize);
    PayloadPackage package(flac);
    ReadingStrategy strategy;
    SummingNotifier notifier;

    ASSERT_TRUE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, &notifier));

    const QByteArray output = readAll(package.outputPath());
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not hundreds of thousands
    // of bytes.
    EXPECT_TRUE(output == audio.expectedOutput()) << "output size " << output.size();
    EXPECT_EQ(notifier.total, output.size());
    EXPECT_EQ(notifier.oddReports, 0);
    // The package must be left exactly behind the payload, not somewhere in the trailing bytes, so
    // that a caller can go on reading from there.
    EXPECT_EQ(package.file.pos(), package.offset + flac.size());
}

// ManySmallFrames has 18449 samples: 96 full frames of 192 and a last one of 17. LargestFrames has
// 131075: two frames of 65535, the largest block size FLAC allows, and a last one of 5.
INSTANTIATE_TEST_SUITE_P(Formats, FlacFormatTest,
                         ::testing::Values(FormatCase{"Mono16", 1, 16, 100000, 4096},
                                           FormatCase{"Stereo16KeepsLeft", 2, 16, 50000, 4096},
                                           FormatCase{"Mono24KeepsLowBits", 1, 24, 30000, 4096},
                                           FormatCase{"Stereo24", 2, 24, 20000, 1152},
                                           // More frames than sample blocks, and a short last frame.
                                           FormatCase{"ManySmallFrames", 1, 16, 32 * 3 * 192 + 17, 192},
                                           FormatCase{"LargestFrames", 1, 16, 65535 * 2 + 5, 65535}),
                         [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(FlacExtractionTest, PayloadLargerThanTheRingPassesThroughWhole)
{
    // Noise barely compresses: the stream is about twice the ring, so the
    // extracting thread fills the ring and waits for the decoder again and again.
    const Audio audio = makeAudio(1, 16, 16'000'000, 1.0);
    const QByteArray flac = encodeFlac(audio);
    // Guards the premise of the test: if the ring grew or the stream shrank, the payload might fit
    // at once and no thread would have to wait.
    ASSERT_GT(quint64(flac.size()), FlacSharedBuffer::ringSize * 3 / 2);
    PayloadPackage package(flac);
    ReadingStrategy strategy;
    SummingNotifier notifier;

    ASSERT_TRUE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, &notifier));

    const QByteArray output = readAll(package.outputPath());
    // Checked apart from the contents, so a lost or repeated part is visible as a size: 32000000
    // bytes are expected.
    EXPECT_EQ(output.size(), qsizetype(audio.frames()) * 2);
    EXPECT_TRUE(output == audio.expectedOutput());
    EXPECT_EQ(notifier.total, output.size());
}

// A stream that decodes to more than the file's declared size fails
// instead of filling the partition; exactly that size passes.
TEST(FlacExtractionTest, OutputStopsAtTheLimit)
{
    // 100000 mono samples make 200000 bytes, so the limits tried are 199999, 100000 and 0. The
    // first falls in the middle of a sample.
    const Audio audio = makeAudio(1, 16, 100000);
    const QByteArray flac = encodeFlac(audio);
    const qint64 size = audio.expectedOutput().size();
    for (const qint64 limit : {size - 1, size / 2, qint64(0)}) {
        SCOPED_TRACE(limit);
        PayloadPackage package(flac);
        ReadingStrategy strategy;
        EXPECT_FALSE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, nullptr,
                                        limit));
        // A partial file may remain after the failure, but not one byte beyond the limit. With
        // limit 0 the file must exist and be empty, since readAll gives nine bytes for a missing
        // one.
        EXPECT_LE(readAll(package.outputPath()).size(), limit);
    }
    PayloadPackage package(flac);
    ReadingStrategy strategy;
    EXPECT_TRUE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, nullptr, size));
}

// Progress reporting is optional: a null notifier must not change the result.
TEST(FlacExtractionTest, WorksWithoutNotifier)
{
    const Audio audio = makeAudio(1, 16, 10000);
    const QByteArray flac = encodeFlac(audio);
    PayloadPackage package(flac);
    ReadingStrategy strategy;

    ASSERT_TRUE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, nullptr));
    EXPECT_TRUE(readAll(package.outputPath()) == audio.expectedOutput());
}

TEST(FlacExtractionTest, ReplacesAnExistingLongerFile)
{
    const Audio audio = makeAudio(1, 16, 1000);
    const QByteArray flac = encodeFlac(audio);
    PayloadPackage package(flac);
    {
        // The inner scope closes the old file, and so flushes it, before extraction opens the same
        // path. The new output has 2000 bytes; without truncation 98000 bytes of 'o' would remain
        // behind it.
        QFile old(package.outputPath());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'o'));
    }
    ReadingStrategy strategy;

    ASSERT_TRUE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, nullptr));
    EXPECT_TRUE(readAll(package.outputPath()) == audio.expectedOutput());
}

TEST(FlacExtractionTest, CorruptFrameFails)
{
    const Audio audio = makeAudio(1, 16, 200000);
    QByteArray flac = encodeFlac(audio);
    // Somewhere in the middle frames, well past the metadata.
    for (qsizetype i = flac.size() / 2; i < flac.size() / 2 + 64; ++i)
        flac[i] = char(~flac[i]);
    PayloadPackage package(flac);
    ReadingStrategy strategy;
    SummingNotifier notifier;

    EXPECT_FALSE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, &notifier));
    // What was decoded before the corruption may be there, and nothing else.
    const QByteArray output = readAll(package.outputPath());
    // Strictly shorter: the damaged frame may be neither written nor replaced by silence, which
    // would keep the full length.
    EXPECT_LT(output.size(), audio.expectedOutput().size());
    EXPECT_TRUE(audio.expectedOutput().startsWith(output));
    // Progress must agree with what reached the disk even when the run fails.
    EXPECT_EQ(notifier.total, output.size());
}

TEST(FlacExtractionTest, CorruptLastFrameFails)
{
    const Audio audio = makeAudio(1, 16, 200000);
    QByteArray flac = encodeFlac(audio);
    // The last frame's CRC-16: no write callback follows its error.
    flac[flac.size() - 1] = char(~flac[flac.size() - 1]);
    PayloadPackage package(flac);
    ReadingStrategy strategy;

    // The 48 full frames before it are intact and only the last, of 3392 samples, is damaged.
    // Success must therefore not be concluded from the frames that were decoded.
    EXPECT_FALSE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, nullptr));
}

TEST(FlacExtractionTest, NotAFlacStreamFails)
{
    // The byte repeated here can form neither the stream marker nor a frame's sync code, so the
    // decoder finds nothing to decode.
    const QByteArray garbage(300000, 'g');
    PayloadPackage package(garbage);
    ReadingStrategy strategy;

    EXPECT_FALSE(extractFlacPayload(package.file, quint32(garbage.size()), package.outputPath(), strategy, nullptr));
    // The output file is created but stays empty.
    EXPECT_EQ(readAll(package.outputPath()).size(), 0);
}

TEST(FlacExtractionTest, PayloadRunningPastThePackageEndFails)
{
    // The FLAC stream itself is whole and valid here. The run still has to fail, because the
    // declared payload size cannot be read in full.
    const Audio audio = makeAudio(1, 16, 50000);
    const QByteArray flac = encodeFlac(audio);
    PayloadPackage package(flac);
    ReadingStrategy strategy;

    // The package holds 11 bytes after the payload; ask for far more.
    EXPECT_FALSE(
        extractFlacPayload(package.file, quint32(flac.size() + 100000), package.outputPath(), strategy, nullptr));
}

// Delivers a few blocks, then fails, as a segment that does not decrypt would.
class FailingStrategy : public ProcessingStrategy
{
public:
    explicit FailingStrategy(int goodBlocks) : goodBlocks(goodBlocks) {}

    qint64 process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer) override
    {
        // With goodBlocks 1 the first call sees 1 and passes, the second sees 0 and fails. Later
        // calls see negative numbers and go on failing. A failing call leaves remaining and buffer
        // untouched.
        if (goodBlocks-- <= 0)
            return -1;
        return inner.process(reader, remaining, buffer);
    }
    // Forwarded because inner does the reading into the caller's buffer, so its block size is the
    // one that counts.
    qint64 blockSize() override { return inner.blockSize(); }

private:
    int goodBlocks;
    ReadingStrategy inner;
};

TEST(FlacExtractionTest, StrategyFailureAbortsTheRun)
{
    const Audio audio = makeAudio(1, 16, 400000);
    const QByteArray flac = encodeFlac(audio);
    // 0 fails before the decoder has received a byte; 1 and 3 fail in the middle of the stream.
    // The payload must need more than three blocks, or the last case would never reach the failing
    // call.
    for (int goodBlocks : {0, 1, 3}) {
        PayloadPackage package(flac);
        FailingStrategy strategy(goodBlocks);
        SummingNotifier notifier;

        EXPECT_FALSE(extractFlacPayload(package.file, quint32(flac.size()), package.outputPath(), strategy, &notifier))
            << goodBlocks;
        const QByteArray output = readAll(package.outputPath());
        // Whatever was decoded before the failure must be a true beginning of the audio, with no
        // stray bytes at its end.
        EXPECT_TRUE(audio.expectedOutput().startsWith(output)) << goodBlocks;
        EXPECT_EQ(notifier.total, output.size()) << goodBlocks;
    }
}

TEST(FlacExtractionTest, MissingDirectoryPrintsErrorOpening)
{
    const QByteArray flac = encodeFlac(makeAudio(1, 16, 1000));
    PayloadPackage package(flac);
    const QString destination = package.dir.filePath(QStringLiteral("no/such/dir/out.raw"));
    ReadingStrategy strategy;
    SummingNotifier notifier;

    // Capturing starts after the setup and stops before the checks, so just the messages of the
    // extraction are compared.
    MessageCapture capture;
    const bool result = extractFlacPayload(package.file, quint32(flac.size()), destination, strategy, &notifier);
    capture.stop();

    EXPECT_FALSE(result);
    EXPECT_EQ(capture.messages(), QStringList{QStringLiteral("Error opening \"%1\"").arg(destination)});
    EXPECT_EQ(notifier.reports, 0);
    EXPECT_FALSE(QFile::exists(destination));
    // A destination that cannot be opened must not use up any of the payload.
    EXPECT_EQ(package.file.pos(), package.offset);
}

TEST(FlacExtractionTest, EncryptedPayloadIsDecryptedBeforeDecoding)
{
    const Audio audio = makeAudio(2, 16, 120000);
    const QByteArray flac = encodeFlac(audio);

    for (int cipherType : {1, 2}) {
        // The payload is encrypted with the strategy's own cipher, so both directions use the same
        // key and the test needs none of its own.
        DecryptionStrategy strategy(cipherType);
        ASSERT_NE(strategy.blockCipher(), nullptr) << cipherType;
        // Pieces of 65536 bytes, each its own CBC segment with its own vector.
        QByteArray encrypted;
        for (qsizetype at = 0; at < flac.size(); at += 65536) {
            // The first byte is the number of the segment (at 131072 gives 2), so segments have
            // different vectors, and a decryption that carried the chain over from one segment to
            // the next would give wrong bytes.
            const quint8 iv[8] = {quint8(at >> 16), quint8(at >> 8), 1, 2, 3, 4, 5, quint8(cipherType)};
            encrypted += strategy.blockCipher()->encryptCbc(flac.mid(at, 65536), iv);
        }
        // A full piece takes 65552 bytes once encrypted. More than two of them means that at least
        // two segment boundaries are crossed.
        ASSERT_GT(encrypted.size(), 2 * 65552);
        PayloadPackage package(encrypted);
        SummingNotifier notifier;

        ASSERT_TRUE(extractFlacPayload(package.file, quint32(encrypted.size()), package.outputPath(), strategy,
                                       &notifier))
            << cipherType;
        const QByteArray output = readAll(package.outputPath());
        EXPECT_TRUE(output == audio.expectedOutput()) << cipherType;
        EXPECT_EQ(notifier.total, output.size());
        // The position moves by the encrypted size, while the notifier counts decoded output.
        EXPECT_EQ(package.file.pos(), package.offset + encrypted.size());
    }
}

TEST(FlacExtractionTest, EncryptedPayloadWithBadSegmentFails)
{
    // The stream has to be longer than two pieces of 65536 bytes, so that the second segment is a
    // full one and its last byte lies at 2 * 65552 - 1 = 131103.
    const QByteArray flac = encodeFlac(makeAudio(1, 16, 200000));
    DecryptionStrategy strategy(1);
    ASSERT_NE(strategy.blockCipher(), nullptr);
    QByteArray encrypted;
    for (qsizetype at = 0; at < flac.size(); at += 65536) {
        const quint8 iv[8] = {9, 8, 7, 6, 5, 4, 3, quint8(at >> 16)};
        encrypted += strategy.blockCipher()->encryptCbc(flac.mid(at, 65536), iv);
    }
    // The last block of the second segment carries its pad: break it.
    encrypted[2 * 65552 - 1] = char(encrypted[2 * 65552 - 1] ^ 0x5a);
    PayloadPackage package(encrypted);

    EXPECT_FALSE(
        extractFlacPayload(package.file, quint32(encrypted.size()), package.outputPath(), strategy, nullptr));
}

} // namespace
