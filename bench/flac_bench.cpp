// The threaded FLAC extraction against a plain one-thread decode-and-write
// of the same stream to the same output, plus the peak memory of one
// extraction measured in a fresh child process.
//
// Wall time is compared: the threads exist to overlap reading, decoding and
// writing, which shortens the installation but never saves CPU time. The
// machine is shared, so the two run in interleaved repetitions and the ratio
// is taken from their medians.

#include "bench_support.h"
#include "core/unique_fd.h"
#include "package/composite_file.h"
#include "payload/flac_extraction.h"
#include "payload/flac_shared_buffer.h"
#include "payload/processing_strategy.h"
#include "support/package_writer.h"

#include <FLAC++/decoder.h>
#include <FLAC++/encoder.h>
#include <benchmark/benchmark.h>

#include <QFile>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr qint64 payloadOffset = 16;
constexpr quint32 sampleCount = 16'000'000; // 32 MB of output

class MemoryEncoder : public FLAC::Encoder::Stream
{
public:
    QByteArray bytes;

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t count, uint32_t,
                                                    uint32_t) override
    {
        bytes.append(reinterpret_cast<const char *>(buffer), qsizetype(count));
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
};

// A measurement-like signal: slow waves with a good share of noise, so the
// stream stays larger than the 16 MiB ring and the whole ring gets used.
QByteArray encodeFixture()
{
    std::vector<FLAC__int32> samples(sampleCount);
    std::mt19937 random(42);
    std::uniform_int_distribution<FLAC__int32> noise(-6000, 6000);
    for (quint32 i = 0; i < sampleCount; ++i)
        samples[i] = FLAC__int32(12000.0 * ((i % 5000) / 2500.0 - 1.0)) + noise(random);

    MemoryEncoder encoder;
    encoder.set_channels(1);
    encoder.set_bits_per_sample(16);
    encoder.set_sample_rate(48000);
    encoder.set_compression_level(5);
    if (encoder.init() != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return {};
    for (quint32 at = 0; at < sampleCount; at += 65536) {
        if (!encoder.process_interleaved(samples.data() + at, qMin<quint32>(65536, sampleCount - at)))
            return {};
    }
    if (!encoder.finish())
        return {};
    return encoder.bytes;
}

struct Fixture {
    bench::TempDir dir{"vex-flac-bench"};
    QString packagePath;
    quint32 payloadLength = 0;

    QString output(const char *name) const { return dir.filePath(name); }
};

Fixture *fixture = nullptr;

bool openPackage(CompositeFile &package)
{
    package.setFileName(fixture->packagePath);
    return package.open(QIODevice::ReadOnly) && package.seek(payloadOffset);
}

// The reference: one thread reads the payload through the same strategy,
// decodes it and writes channel 0 with the same conversion and in the same
// pieces as the FLAC path (consecutive frames, up to one sample block).
class DirectDecoder : public FLAC::Decoder::Stream
{
public:
    DirectDecoder(CompositeFile &package, quint32 length, int fd) : reader(package), remaining(length), fd(fd) {}

    bool failed = false;

protected:
    ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t *bytes) override
    {
        if (pending == 0) {
            if (remaining <= 0) {
                *bytes = 0;
                return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
            }
            const qint64 got = strategy.process(reader, remaining, block.data());
            if (got <= 0)
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            pending = size_t(got);
            taken = 0;
        }
        const size_t n = std::min(*bytes, pending);
        std::memcpy(buffer, block.data() + taken, n);
        taken += n;
        pending -= n;
        *bytes = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame *frame,
                                                    const FLAC__int32 *const buffer[]) override
    {
        const quint32 count = std::min(frame->header.blocksize, SampleBlock::capacity);
        if (held + count > SampleBlock::capacity && !writeHeld())
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        storeLowSixteenBits(buffer[0], count, samples + held);
        held += count;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    void error_callback(::FLAC__StreamDecoderErrorStatus) override { failed = true; }

public:
    // Writes the samples held; false when a write fails.
    bool writeHeld()
    {
        const size_t total = size_t(held) * 2;
        size_t written = 0;
        while (written < total) {
            const ssize_t n = ::write(fd, reinterpret_cast<const char *>(samples) + written, total - written);
            if (n <= 0)
                return false;
            written += size_t(n);
        }
        held = 0;
        return true;
    }

private:
    ReadingStrategy strategy;
    ReaderAdapter<CompositeFile> reader;
    qint64 remaining;
    int fd;
    std::vector<char> block = std::vector<char>(65536);
    size_t pending = 0;
    size_t taken = 0;
    quint32 held = 0;
    quint16 samples[SampleBlock::capacity];
};

bool runReference(const QString &destination)
{
    CompositeFile package;
    if (!openPackage(package))
        return false;
    const bench::Fd output = bench::Fd::create(QFile::encodeName(destination));
    if (!output.isOpen())
        return false;
    auto decoder = std::make_unique<DirectDecoder>(package, fixture->payloadLength, output.get());
    return decoder->set_md5_checking(false) && decoder->init() == FLAC__STREAM_DECODER_INIT_STATUS_OK
           && decoder->process_until_end_of_stream() && decoder->finish() && !decoder->failed && decoder->writeHeld();
}

bool runFlacPath(const QString &destination)
{
    CompositeFile package;
    if (!openPackage(package))
        return false;
    ReadingStrategy strategy;
    return extractFlacPayload(package, fixture->payloadLength, destination, strategy, nullptr);
}

// The previous output goes outside the timing: truncating 30 MiB of it, and
// the writeback ext4 starts when a truncated file is closed, cost both sides
// the same tens of milliseconds and only blur the comparison.
void removeUntimed(benchmark::State &state, const QString &path)
{
    state.PauseTiming();
    QFile::remove(path);
    state.ResumeTiming();
}

void BM_FlacExtraction(benchmark::State &state)
{
    const QString out = fixture->output("threaded.raw");
    for (auto _ : state) {
        removeUntimed(state, out);
        if (!runFlacPath(out)) {
            state.SkipWithError("extraction failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(sampleCount) * 2);
}

void BM_SingleThreadReference(benchmark::State &state)
{
    const QString out = fixture->output("reference.raw");
    for (auto _ : state) {
        removeUntimed(state, out);
        if (!runReference(out)) {
            state.SkipWithError("reference decode failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(sampleCount) * 2);
}

constexpr int repetitions = 30;

BENCHMARK(BM_FlacExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(repetitions);
BENCHMARK(BM_SingleThreadReference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(repetitions);

long readVmHwmKiB()
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

constexpr const char *peakChildFlag = "--peak-memory-child";

// In the child: its peak resident size is reset to the current one just
// before the extraction, so the rise is what one extraction adds.
int peakMemoryChild()
{
    FILE *clear = std::fopen("/proc/self/clear_refs", "w");
    if (!clear || std::fputs("5", clear) < 0 || std::fclose(clear) != 0)
        return 1;
    const long before = readVmHwmKiB();
    if (!runFlacPath(fixture->output("memory.raw")))
        return 1;
    std::printf("%ld\n", readVmHwmKiB() - before);
    return 0;
}

// Runs the measurement in a freshly executed copy of this program, whose
// allocator has not been shaped by earlier extractions (a freed 16 MiB ring
// would otherwise be reused from memory already counted in the baseline).
long extractionPeakKiB()
{
    int pipeFds[2];
    // Close-on-exec: the child keeps only the copy on its standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const QByteArray package = QFile::encodeName(fixture->packagePath);
    const QByteArray length = QByteArray::number(fixture->payloadLength);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        char *const args[] = {const_cast<char *>("flac_bench"), const_cast<char *>(peakChildFlag),
                              const_cast<char *>(package.constData()), const_cast<char *>(length.constData()),
                              nullptr};
        ::execv("/proc/self/exe", args);
        ::_exit(127);
    }
    writeEnd.reset();
    char text[64] = {};
    const ssize_t got = child > 0 ? ::read(readEnd.get(), text, sizeof text - 1) : -1;
    int status = 1;
    if (child > 0)
        ::waitpid(child, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::atol(text);
}

} // namespace

int main(int argc, char **argv)
{
    Fixture data;
    fixture = &data;
    if (argc == 4 && std::strcmp(argv[1], peakChildFlag) == 0) {
        data.packagePath = QFile::decodeName(argv[2]);
        data.payloadLength = quint32(std::strtoul(argv[3], nullptr, 10));
        return peakMemoryChild();
    }

    // Interleaved unless the command line says otherwise (a later flag wins).
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int argCount = int(args.size());
    args.push_back(nullptr);
    if (!bench::initialize(argCount, args.data()))
        return 1;
    {
        const QByteArray flac = encodeFixture();
        PackageWriter writer;
        writer.addRaw(flac).addRaw(QByteArray(16, '\0'));
        data.packagePath = data.dir.filePath("bench.pkg");
        if (flac.isEmpty() || writer.offset() - flac.size() - 16 != payloadOffset || !writer.writeTo(data.packagePath)) {
            std::fprintf(stderr, "could not build the fixture\n");
            return 1;
        }
        data.payloadLength = quint32(flac.size());
    }
    std::printf("FLAC payload: %.1f MiB, output: %.1f MiB\n", data.payloadLength / 1048576.0,
                sampleCount * 2 / 1048576.0);

    if (!runFlacPath(data.output("check-threaded.raw")) || !runReference(data.output("check-reference.raw"))
        || bench::md5Of(data.output("check-threaded.raw")) != bench::md5Of(data.output("check-reference.raw"))) {
        std::fprintf(stderr, "the two paths do not give the same output\n");
        return 1;
    }
    QFile::remove(data.output("check-threaded.raw"));
    QFile::remove(data.output("check-reference.raw"));

    const long peakKiB = extractionPeakKiB();

    return bench::runAndReport(bench::Timing::Real, [peakKiB](const bench::BestTimeReporter &best) {
        bench::printRatio("FLAC path/single-thread reference", "speed", 1.0,
                          best.medianRatio("BM_FlacExtraction", "BM_SingleThreadReference"));
        std::printf("medians of %d interleaved repetitions: FLAC path %.1f ms, reference %.1f ms; "
                    "ratio of the fastest repetitions: %.2f\n",
                    repetitions, best.median("BM_FlacExtraction"), best.median("BM_SingleThreadReference"),
                    best.ratio("BM_FlacExtraction", "BM_SingleThreadReference"));
        if (peakKiB >= 0)
            std::printf("peak memory of one FLAC extraction above baseline: %.1f MiB (goal <= 24 MiB)\n",
                        peakKiB / 1024.0);
        else
            std::printf("peak memory of one FLAC extraction: not measured\n");
    });
}
