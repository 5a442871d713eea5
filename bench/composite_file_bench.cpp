// Reading a package through CompositeFile against plain read(2) of the same
// file; and through checked blocks (a block table of 16, 64 or 256 KiB
// blocks, read ahead on a thread as the installer does) against read(2)
// followed by SHA-256 of every byte on the reading thread.
#include "bench_support.h"
#include "package/block_table.h"
#include "package/composite_file.h"
#include "package/sha256.h"

#include <QByteArray>
#include <QFile>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

namespace {

// 1 GiB has to stay a multiple of every table block size, since tableFor reads whole blocks only.
constexpr qint64 PackageSize = qint64(1) << 30;
// What each read call asks for in all four benchmarks, whatever the block size of the table.
constexpr qint64 BlockSize = 64 * 1024;

// The members initialise in this order and each needs the ones before it: path lies in dir, and
// ready writes the file at path.
struct Fixture {
    bench::TempDir dir{"vex-composite-bench"};
    QString path = dir.filePath("bench.pkg");
    bool ready = dir.isValid() && bench::FileWriter(path).pseudoRandom(PackageSize, 0x9e3779b97f4a7c15ull).finish();
};

// The reference for compositeFile. Opening and closing the file falls inside the timed loop on
// both sides.
void plainRead(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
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
        // Both end of file (0) and an error (-1) end the loop; the total below tells them apart.
        while ((n = ::read(file.get(), buffer.data(), BlockSize)) > 0)
            total += n;
        // The reporter leaves out runs marked as failed, so an incomplete read cannot count as the
        // fastest.
        if (total != PackageSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    // Only feeds the throughput column of the console table; the printed ratios come from the
    // times.
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

// Same loop and buffer size as plainRead, so the difference is the cost of going through
// CompositeFile. Unlike checkedRead it sets neither a table nor read-ahead.
void compositeFile(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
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

// The table of the fixture's package for one block size, made once.
std::shared_ptr<const BlockTable> tableFor(const Fixture &f, quint32 blockSize)
{
    // Kept across the passes, so the package is hashed once per block size. checkedRead calls this
    // ahead of its timed loop, which keeps the hashing out of the measurement.
    static std::map<quint32, std::shared_ptr<const BlockTable>> made;
    // A first lookup inserts a null pointer. It stays null when building fails, so the next call
    // tries again.
    auto &entry = made[blockSize];
    if (entry)
        return entry;
    auto table = std::make_shared<BlockTable>();
    table->blockSize = blockSize;
    table->coveredLength = PackageSize;
    table->chunkOffset = PackageSize; // no chunk: every byte is covered
    const bench::Fd file = bench::Fd::openAt(QFile::encodeName(f.path));
    std::vector<char> buffer(blockSize);
    // 1 GiB makes 65536 blocks of 16 KiB, 16384 of 64 KiB or 4096 of 256 KiB. A file that did not
    // open fails here at the first pread, as its descriptor is -1.
    for (qint64 at = 0; at < PackageSize; at += blockSize) {
        if (::pread(file.get(), buffer.data(), blockSize, at) != ssize_t(blockSize))
            return nullptr;
        // fromRawData wraps the buffer without copying it, so the digest has to be taken before
        // the next pread overwrites the bytes. The digests are joined in block order.
        table->hashes += Sha256::of(QByteArray::fromRawData(buffer.data(), int(blockSize)));
    }
    // Stored only when complete, so a failed read never leaves a partial table in the map.
    entry = table;
    return entry;
}

void checkedRead(benchmark::State &state, quint32 blockSize)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    // A missing fixture also ends up as a null table, so the one check below covers both and f can
    // be used after it.
    const auto table = f ? tableFor(*f, blockSize) : nullptr;
    if (!table) {
        state.SkipWithError("no table");
        return;
    }
    // Reads stay at 64 KiB: one spans four blocks of a 16 KiB table, while a 256 KiB block serves
    // four reads.
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        // A new object for each iteration, so setting the table and read-ahead is timed along with
        // the reading.
        CompositeFile package;
        package.setFileName(f->path);
        if (!package.open(QIODevice::ReadOnly)) {
            state.SkipWithError("open failed");
            return;
        }
        package.verifyWith(table);
        package.setReadAhead(true);
        qint64 total = 0;
        qint64 n;
        while ((n = package.read(buffer.data(), BlockSize)) > 0)
            total += n;
        package.close();
        if (total != PackageSize)
            state.SkipWithError("short or failed read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

// The reference for all three checkedRead sizes: one running digest over the whole file, with
// reading and hashing taking turns on this thread.
void readAndHash(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    const QByteArray name = QFile::encodeName(f->path);
    std::vector<char> buffer(BlockSize);
    for (auto _ : state) {
        const bench::Fd file = bench::Fd::openAt(name);
        Sha256 sha;
        qint64 total = 0;
        ssize_t n;
        while ((n = ::read(file.get(), buffer.data(), BlockSize)) > 0) {
            if (!sha.add(buffer.data(), n))
                state.SkipWithError("sha failed");
            total += n;
        }
        QByteArray digest;
        // finish is not reached when the total is short; either failure marks the run as failed.
        if (total != PackageSize || !sha.finish(digest))
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(state.iterations() * PackageSize);
}

// One pass per run, alternating, so that a drifting page cache favours neither side.
void registerAlternating()
{
    // Each pass registers the same six names, 24 runs in all. The reporter files times by name and
    // keeps the fastest of the four.
    for (int pass = 0; pass < 4; ++pass) {
        // One iteration reads the whole package. Real time is needed because CPU time of this
        // thread would miss work done on the read-ahead thread.
        benchmark::RegisterBenchmark("CompositeFile/plainRead", plainRead)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("CompositeFile/compositeFile", compositeFile)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("CompositeFile/readAndHash", readAndHash)
            ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        // The names built here, such as "CompositeFile/checked16K", have to match those in main; a
        // name that is not found gives a ratio of NaN.
        for (const int blockKiB : {16, 64, 256})
            benchmark::RegisterBenchmark(("CompositeFile/checked" + std::to_string(blockKiB) + "K").c_str(), checkedRead,
                                         quint32(blockKiB) * 1024)
                ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before runMain, which runs whatever is registered by then.
    registerAlternating();
    // Each ratio is the reference's time over ours: 500 ms against 550 ms prints 0.91 and meets
    // the goal of 0.9. A missed goal does not change the exit status; an unknown option makes it
    // 1.
    return bench::runMain(argc, argv, bench::Timing::Real,
                          {{"CompositeFile/read(2)", "throughput", 0.9, "CompositeFile/compositeFile",
                            "CompositeFile/plainRead"},
                           {"checked 16 KiB blocks/read(2) + SHA-256", "throughput", 0.9,
                            "CompositeFile/checked16K", "CompositeFile/readAndHash"},
                           {"checked 64 KiB blocks/read(2) + SHA-256", "throughput", 0.9,
                            "CompositeFile/checked64K", "CompositeFile/readAndHash"},
                           {"checked 256 KiB blocks/read(2) + SHA-256", "throughput", 0.9,
                            "CompositeFile/checked256K", "CompositeFile/readAndHash"}});
}
