// Installs one tar chunk made from a given tar.gz (its listing and check list
// inside, as the packaging tool writes them) in a sandbox, side by side with
// `tar -xzf` followed by `md5sum -c` on the same archive.
//
//   tar_install_bench --archive=tree.tar.gz [benchmark options]
#include "bench_support.h"
#include "core/constants.h"
#include "core/paths.h"
#include "installers/tar_chunk.h"
#include "package/composite_file.h"
#include "support/package_writer.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstring>

namespace {

QString archivePath;

struct Fixture {
    bench::ChunkPackage chunk;
    QString base;
    QString destination;
    bool ready = false;

    // Reads archivePath, so main has to set that before the first benchmark asks for the shared
    // fixture.
    Fixture()
    {
        const QString fileName = QFileInfo(archivePath).fileName();
        base = TarChunk::baseOf(fileName);
        destination = EmmcRoot() + QStringLiteral("/rootfs/opt");
        QDir().mkpath(destination);
        // The head ends in the install path, which is the destination directory plus the archive's
        // own file name. The archive's bytes are not part of it: build gets their size as a number
        // and the callback copies them in.
        const QByteArray head = BodyBuilder().digest(QByteArray(DigestSize, '\0')).u32(0).i16(-1).cstring(
            QStringLiteral("/rootfs/opt/") + fileName);
        ready = chunk.build(TAR_CHUNK, head, QFileInfo(archivePath).size(),
                            [](bench::FileWriter &file) { file.contentsOf(archivePath); });
    }

    // Everything but the destination directory itself, so each run starts empty.
    void clear() const
    {
        QDir dir(destination);
        for (const QFileInfo &entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            // isDir() follows links, so a link to a directory also answers true. The isSymLink()
            // test sends it to QFile::remove, which deletes the link itself and leaves its
            // target's content alone.
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }
};

void installTarChunk(benchmark::State &state)
{
    Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        // Emptying the destination and finding the chunk's body stay outside the measured time.
        // The context is new for each run, so no reading position carries over from the one
        // before.
        state.PauseTiming();
        f->clear();
        ExtractionContext context;
        const bool positioned = f->chunk.atBody(context, DATE_TIME_ORIGINAL);
        state.ResumeTiming();
        if (!positioned || !chunk.install(f->chunk.package, context))
            state.SkipWithError("install failed (see the install log)");
    }
    state.SetBytesProcessed(state.iterations() * f->chunk.bodySize);
}

void tarThenMd5sum(benchmark::State &state)
{
    Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    // The paths travel as positional parameters instead of being pasted into the script, so spaces
    // and quotes in them do no harm. The second "sh" in the argument list fills $0, which makes
    // the archive $1. The check list name is relative and resolves after the cd; the && chain
    // makes a failure of any step the exit code.
    const QString script = QStringLiteral("tar -xzf \"$1\" -C \"$2\" && cd \"$2\" && md5sum -c --quiet \"$3\"");
    for (auto _ : state) {
        state.PauseTiming();
        f->clear();
        state.ResumeTiming();
        QProcess process;
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), archivePath,
                                             f->destination, f->base + QStringLiteral("_md5")});
        // No time limit applies. waitForFinished is also false when sh could not be started, a
        // case in which the exit code alone would prove nothing.
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            state.SkipWithError("tar -xzf or md5sum -c failed");
    }
    // Both benchmarks count the same body size, so the ratio of their rates is the inverse ratio
    // of their times.
    state.SetBytesProcessed(state.iterations() * f->chunk.bodySize);
}

// Wall time is compared because tar and md5sum run as child processes, whose CPU time is not
// charged to the benchmark's own thread.
BENCHMARK(installTarChunk)->Name("TarInstall/tarChunk")->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tarThenMd5sum)->Name("TarInstall/tarXzfMd5sum")->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Removes --archive= from argv in place, closing the gaps. With "prog --archive=a.tar.gz
    // --benchmark_filter=x" the filter moves to argv[1] and kept ends at 2. If the option is
    // repeated, the last one wins.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--archive=", 10) == 0)
            archivePath = QString::fromLocal8Bit(argv[i] + 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (archivePath.isEmpty()) {
        std::fprintf(stderr, "usage: %s --archive=<tree.tar.gz> [benchmark options]\n", argv[0]);
        return 2;
    }
    archivePath = QFileInfo(archivePath).absoluteFilePath();
    if (!bench::initialize(argc, argv))
        return 1;
    const int status = bench::runAndReport(bench::Timing::Real,
                                           bench::printing({{"tar chunk install vs tar -xzf + md5sum -c", "speed", 0.8,
                                                             "TarInstall/tarChunk", "TarInstall/tarXzfMd5sum"}}));
    // The status is held in a variable so that the fixture can be released before main returns.
    bench::Shared<Fixture>::release();
    return status;
}
