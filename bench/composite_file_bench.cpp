// Reading a package through CompositeFile against plain read(2) of the same file.
#include "package/composite_file.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr qint64 PackageSize = qint64(1) << 30;
constexpr qint64 BlockSize = 64 * 1024;

QString g_packagePath;
double g_bestRead = 0;      // seconds per pass
double g_bestComposite = 0;

using Clock = std::chrono::steady_clock;

void keepBest(double &best, Clock::time_point start)
{
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (best == 0 || s < best)
        best = s;
}

bool makePackage(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(BlockSize, '\0');
    quint32 x = 0x9e3779b9u;
    for (qint64 written = 0; written < PackageSize; written += BlockSize) {
        for (qsizetype i = 0; i < block.size(); i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            std::memcpy(block.data() + i, &x, 4);
        }
        if (f.write(block) != BlockSize)
            return false;
    }
    return true;
}

void BM_PlainRead(benchmark::State &state)
{
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        const auto start = Clock::now();
        const int fd = ::open(QFile::encodeName(g_packagePath).constData(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        qint64 total = 0;
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), BlockSize)) > 0)
            total += n;
        ::close(fd);
        keepBest(g_bestRead, start);
        if (total != PackageSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

void BM_CompositeFile(benchmark::State &state)
{
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        const auto start = Clock::now();
        CompositeFile package;
        package.setFileName(g_packagePath);
        if (!package.open(QIODevice::ReadOnly)) {
            state.SkipWithError("open failed");
            return;
        }
        qint64 total = 0;
        qint64 n;
        while ((n = package.read(buffer.data(), BlockSize)) > 0)
            total += n;
        package.close();
        keepBest(g_bestComposite, start);
        if (total != PackageSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

// Alternating keeps a drifting page cache from favouring one side.
BENCHMARK(BM_PlainRead)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompositeFile)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompositeFile)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    QTemporaryDir dir(QStringLiteral("/tmp/vex-composite-bench-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a directory under /tmp\n");
        return 1;
    }
    g_packagePath = dir.path() + QStringLiteral("/bench.pkg");
    if (!makePackage(g_packagePath)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(g_packagePath));
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_bestRead > 0 && g_bestComposite > 0)
        std::printf("ratio composite/read: %.3f\n", g_bestRead / g_bestComposite);
    std::fflush(stdout);
    return 0; // the temporary directory and the package go with `dir`
}
