// The flush before the kernel commit: one syncfs per written partition
// (PartitionFlusher) against an fsync of every file and directory written,
// on freshly rewritten trees of two shapes. Only the flush is timed.
#include "bench_support.h"
#include "install/partition_flusher.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The two shapes below come to 20 * 50 = 1000 files of 16 KiB, about 15.6 MiB, and 16 files of 8
// MiB, 128 MiB. The benchmark names spell out these numbers and have to follow any change.
struct Shape {
    int directories;
    int filesPerDirectory;
    qint64 fileSize;
};

// A root-file-system-like tree (many small files) and a few large files.
constexpr Shape ManySmall{20, 50, 16 * 1024};
constexpr Shape FewLarge{1, 16, 8 * 1024 * 1024};

// The constructor makes the directories and only collects the file names; the files first appear
// in rewrite(). The member initialisers run before the constructor body, so ready already holds
// the validity of root when the loop starts to narrow it.
struct Tree {
    explicit Tree(const Shape &shape) : shape(shape)
    {
        for (int d = 0; d < shape.directories; ++d) {
            const QString dir = root.path() + QStringLiteral("/d") + QString::number(d);
            ready = ready && QDir().mkpath(dir);
            directories << dir;
            for (int f = 0; f < shape.filesPerDirectory; ++f)
                files << dir + QStringLiteral("/f") + QString::number(f);
        }
        // The root holds the entries of the d0, d1, ... directories, so the fsync side has to sync
        // it as well: syncing a directory does not cover its own entry in the parent.
        directories << root.path();
    }

    // Truncates and rewrites every file, as the file installer does, leaving
    // the page cache dirty for the flush that follows.
    bool rewrite(quint64 seed) const
    {
        // File number k is written with seed + k. After the first failure the remaining files are
        // skipped and the result is false.
        bool ok = ready;
        for (const QString &file : files)
            ok = ok && bench::FileWriter(file).pseudoRandom(shape.fileSize, seed++).finish();
        return ok;
    }

    Shape shape;
    bench::TempDir root{"vex-flush-bench"};
    QStringList directories;
    QStringList files;
    bool ready = root.isValid();
};

// A read-only descriptor is enough for fsync, which is why directories can go through here too. A
// failed open and a failed fsync both give false.
bool fsyncPath(const QString &path, int flags)
{
    const bench::Fd fd(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC));
    return fd.isOpen() && ::fsync(fd.get()) == 0;
}

// Runs one flush strategy on a tree of its own. The rewrite before each flush stays out of the
// result because the benchmarks use manual time and only the span around flush() is reported.
template <typename Flush>
void timeFlush(benchmark::State &state, const Shape &shape, Flush flush)
{
    Tree tree(shape);
    quint64 seed = 1;
    for (auto _ : state) {
        if (!tree.rewrite(seed)) {
            state.SkipWithError("could not write the tree");
            return;
        }
        // Moves past the seeds just used, so every rewrite gets new contents: with 1000 files the
        // first uses 1 to 1000 and the second 1001 to 2000.
        seed += quint64(tree.files.size());
        const auto start = std::chrono::steady_clock::now();
        const bool ok = flush(tree);
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("flush failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetBytesProcessed(state.iterations() * tree.files.size() * shape.fileSize);
}

// The flusher is created and told about the tree inside the timed span, so its setup counts as
// part of the flush.
bool syncWholePartition(const Tree &tree)
{
    PartitionFlusher flusher;
    flusher.watch(tree.root.path());
    QString failed;
    int error = 0;
    return flusher.flush(failed, error);
}

// Files come first, then the directories that hold their entries, since an fsync of a file need
// not make its directory entry durable. ManySmall takes 1000 + 21 = 1021 calls, FewLarge 16 + 2 =
// 18.
bool fsyncEveryEntry(const Tree &tree)
{
    bool ok = true;
    for (const QString &file : tree.files)
        ok = ok && fsyncPath(file, O_RDONLY);
    for (const QString &dir : tree.directories)
        ok = ok && fsyncPath(dir, O_RDONLY | O_DIRECTORY);
    return ok;
}

void syncfsManySmall(benchmark::State &state) { timeFlush(state, ManySmall, syncWholePartition); }
void fsyncManySmall(benchmark::State &state) { timeFlush(state, ManySmall, fsyncEveryEntry); }
void syncfsFewLarge(benchmark::State &state) { timeFlush(state, FewLarge, syncWholePartition); }
void fsyncFewLarge(benchmark::State &state) { timeFlush(state, FewLarge, fsyncEveryEntry); }

// The iteration count is fixed, so each repetition rewrites and flushes its tree exactly five
// times. Every repetition calls the function again and thus starts with a new tree and seed 1.
BENCHMARK(syncfsManySmall)->Name("Flush/syncfs/1000x16KiB")->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(fsyncManySmall)->Name("Flush/fsync/1000x16KiB")->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(syncfsFewLarge)->Name("Flush/syncfs/16x8MiB")->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(fsyncFewLarge)->Name("Flush/fsync/16x8MiB")->UseManualTime()->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Each pair sets the two strategies against each other on the same shape; pairing across
    // shapes would compare different amounts of data.
    return bench::runMain(argc, argv, bench::Timing::Real,
                          {{"flush syncfs/fsync of every entry, 1000 small files", "speed", 1.0,
                            "Flush/syncfs/1000x16KiB", "Flush/fsync/1000x16KiB"},
                           {"flush syncfs/fsync of every entry, 16 large files", "speed", 1.0,
                            "Flush/syncfs/16x8MiB", "Flush/fsync/16x8MiB"}});
}
