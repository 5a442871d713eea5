// The plain copy path of payload extraction against a plain read/write loop
// over the same package bytes.
#include "bench_support.h"
#include "core/install_progress_notifier.h"
#include "package/chunk.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <unistd.h>

namespace {

// 67108864 bytes, which fits the quint32 length that extractFrom takes. The reference loop copies
// it in 1024 pieces when every read fills its 65536-byte buffer.
constexpr qint64 PayloadSize = 64 * 1024 * 1024;

// The package is a lead-in followed by the payload. ready is declared last because its initialiser
// builds the file from the paths above it.
struct Fixture {
    bench::TempDir dir;
    QString package = dir.filePath("update.pkg");
    QString output = dir.filePath("out.bin");
    bool ready = bench::FileWriter(package).leadIn().pattern(PayloadSize).finish();
};

void extractPayloadCopy(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    // Declared before the chunk that receives its address, so it is destroyed after it.
    InstallProgressNotifier notifier;
    bench::PayloadChunk chunk(&notifier);
    for (auto _ : state) {
        // No compression and no cipher: this choice is what selects the plain copy. Each iteration
        // writes the same output path again.
        if (!chunk.extractFrom(f->package, quint32(PayloadSize), f->output, COMPRESSION_NONE, CIPHER_NONE))
            state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

void readWriteLoop(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    const QByteArray in = QFile::encodeName(f->package);
    const QByteArray out = QFile::encodeName(f->output);
    QByteArray buffer(65536, '\0');
    for (auto _ : state) {
        // Starts behind the lead-in, so that the loop copies the payload bytes themselves. From
        // offset 0 it would copy the lead-in and miss the end of the payload.
        const bench::Fd source = bench::Fd::openAt(in, PackageLeadInSize);
        const bench::Fd dest = bench::Fd::create(out);
        bool ok = source.isOpen() && dest.isOpen();
        for (qint64 left = PayloadSize; ok && left > 0;) {
            // Never asks for more than is left, so nothing behind the payload is copied. An early
            // end of file, a read error and a short write all clear ok, which ends the loop and
            // marks the run as failed.
            const ssize_t got = ::read(source.get(), buffer.data(), size_t(qMin<qint64>(left, buffer.size())));
            ok = got > 0 && ::write(dest.get(), buffer.constData(), size_t(got)) == got;
            left -= got;
        }
        if (!ok)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

BENCHMARK(extractPayloadCopy)->Name("Copy/extractPayload")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(readWriteLoop)->Name("Copy/readWriteLoop")->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Both names must match those registered above, as the ratio is formed from that pair.
    return bench::runMain(argc, argv, bench::Timing::Cpu,
                          {{"copy path extractPayload/read-write loop", "throughput", 0.9, "Copy/extractPayload",
                            "Copy/readWriteLoop"}});
}
