// Reading a package through CompositeFile against plain read(2) of the same file.
#include "bench_support.h"
#include "package/composite_file.h"

#include <QByteArray>
#include <QFile>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

namespace {

// 1073741824 bytes, or 16384 full blocks of 64 KiB.
constexpr qint64 PackageSize = qint64(1) << 30;
constexpr qint64 BlockSize = 64 * 1024;

// Members are initialised in the order declared, so dir must stay before path and both before
// ready, whose initialiser writes the package. With an invalid directory nothing is written and
// ready stays false.
struct Fixture {
    bench::TempDir dir{"vex-composite-bench"};
    QString path = dir.filePath("bench.pkg");
    bool ready = dir.isValid() && bench::FileWriter(path).pseudoRandom(PackageSize, 0x9e3779b97f4a7c15ull).finish();
};

void plainRead(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    // Converted once outside the loop, so the timed part holds only the open, the reads and the
    // check.
    const QByteArray name = QFile::encodeName(f->path);
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        const bench::Fd file = bench::Fd::openAt(name);
        if (!file.isOpen()) {
            state.SkipWithError("open failed");
            return;
        }
        qint64 total = 0;
        ssize_t n;
        // Both end of file (0) and an error (-1) end the loop; the comparison of total with
        // PackageSize afterwards tells a complete pass from a broken one.
        while ((n = ::read(file.get(), buffer.data(), BlockSize)) > 0)
            total += n;
        if (total != PackageSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

void compositeFile(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        // A new object for each iteration, so setting the name, opening and closing are timed
        // along with the reads, much as plainRead opens its file anew each time.
        CompositeFile package;
        package.setFileName(f->path);
        if (!package.open(QIODevice::ReadOnly)) {
            state.SkipWithError("open failed");
            return;
        }
        qint64 total = 0;
        qint64 n;
        while ((n = package.read(buffer.data(), BlockSize)) > 0)
            total += n;
        package.close();
        if (total != PackageSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

// One pass per run, alternating, so that a drifting page cache favours neither side.
void registerAlternating()
{
    for (int pass = 0; pass < 4; ++pass) {
        // Four passes of two benchmarks make eight runs of one iteration each. The names are the
        // same in every pass, so the runs are reported under just two names. Real time is used
        // because waiting for the disk would not show up as CPU time.
        benchmark::RegisterBenchmark("CompositeFile/plainRead", plainRead)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("CompositeFile/compositeFile", compositeFile)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before runMain: these benchmarks are registered by a call at run time, not by
    // the static BENCHMARK macros, and would otherwise not be there to run.
    registerAlternating();
    return bench::runMain(argc, argv, bench::Timing::Real,
                          {{"CompositeFile/read(2)", "throughput", 0.9, "CompositeFile/compositeFile",
                            "CompositeFile/plainRead"}});
}
