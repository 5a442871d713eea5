// The plain copy path of payload extraction against a plain read/write loop
// over the same package bytes.
#include "install/install_progress_notifier.h"
#include "package/chunk.h"
#include "package/composite_file.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 PayloadSize = 64 * 1024 * 1024;

class BenchChunk : public Chunk
{
public:
    explicit BenchChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}
    bool install(CompositeFile &, ExtractionContext &) override { return false; }
};

struct Fixture {
    QTemporaryDir dir;
    QString package = dir.filePath(QStringLiteral("update.pkg"));
    QString output = dir.filePath(QStringLiteral("out.bin"));

    Fixture()
    {
        QFile file(package);
        if (!file.open(QIODevice::WriteOnly))
            return;
        QByteArray block(1024 * 1024, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 7);
        file.write(QByteArray(16, '\0'));
        for (qint64 written = 0; written < PayloadSize; written += block.size())
            file.write(block);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void extractPayloadCopy(benchmark::State &state)
{
    Fixture &f = fixture();
    InstallProgressNotifier notifier;
    BenchChunk chunk(&notifier);
    for (auto _ : state) {
        CompositeFile package;
        package.setFileName(f.package);
        if (!package.open(QIODevice::ReadOnly) || !package.seek(16)
            || !chunk.extractPayload(package, quint32(PayloadSize), f.output, COMPRESSION_NONE, CIPHER_NONE))
            state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

void readWriteLoop(benchmark::State &state)
{
    Fixture &f = fixture();
    const QByteArray in = QFile::encodeName(f.package);
    const QByteArray out = QFile::encodeName(f.output);
    QByteArray buffer(65536, '\0');
    for (auto _ : state) {
        const int source = ::open(in.constData(), O_RDONLY);
        const int dest = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        bool ok = source >= 0 && dest >= 0 && ::lseek(source, 16, SEEK_SET) == 16;
        for (qint64 left = PayloadSize; ok && left > 0;) {
            const ssize_t got = ::read(source, buffer.data(), size_t(qMin<qint64>(left, buffer.size())));
            ok = got > 0 && ::write(dest, buffer.constData(), size_t(got)) == got;
            left -= got;
        }
        if (source >= 0)
            ::close(source);
        if (dest >= 0)
            ::close(dest);
        if (!ok)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

BENCHMARK(extractPayloadCopy)->Name("Copy/extractPayload")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(readWriteLoop)->Name("Copy/readWriteLoop")->Repetitions(5)->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of each benchmark (CPU time: the machine is shared).
class BestTimeReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            auto it = best.find(name);
            const double t = run.GetAdjustedCPUTime();
            if (it == best.end() || t < it->second)
                best[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ratio(const std::string &ours, const std::string &reference) const
    {
        const auto a = best.find(ours);
        const auto b = best.find(reference);
        if (a == best.end() || b == best.end() || a->second <= 0)
            return std::numeric_limits<double>::quiet_NaN();
        return b->second / a->second;
    }

private:
    std::map<std::string, double> best;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ratio copy path extractPayload/read-write loop (throughput, goal >= 0.9): %.2f\n",
                reporter.ratio("Copy/extractPayload", "Copy/readWriteLoop"));
    benchmark::Shutdown();
    return 0;
}
