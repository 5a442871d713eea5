// Installs one tar chunk made from a given tar.gz (its listing and check list
// inside, as the packaging tool writes them) in a sandbox, side by side with
// `tar -xzf` followed by `md5sum -c` on the same archive.
//
//   tar_install_bench --archive=tree.tar.gz [benchmark options]
#include "install/install_log.h"
#include "install/paths.h"
#include "installers/tar_chunk.h"
#include "package/composite_file.h"
#include "support/package_writer.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace {

QString archivePath;

struct Fixture {
    Sandbox box;
    CompositeFile package;
    QString base;
    QString destination;
    qint64 bodySize = 0;
    bool ready = false;

    Fixture()
    {
        const QString fileName = QFileInfo(archivePath).fileName();
        base = TarChunk::baseOf(fileName);
        destination = EmmcRoot() + QStringLiteral("/rootfs/opt");
        QDir().mkpath(destination);
        QFile archive(archivePath);
        if (!archive.open(QIODevice::ReadOnly))
            return;
        const QByteArray head = BodyBuilder().digest(QByteArray(16, '\0')).u32(0).i16(-1).cstring(
            QStringLiteral("/rootfs/opt/") + fileName);
        bodySize = head.size() + archive.size();
        const QString name = box.path(QStringLiteral("update.pkg"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QByteArray(16, '\0'));
        file.write(PackageWriter::chunkHeader(TAR_CHUNK, quint32(bodySize)));
        file.write(head);
        QByteArray block;
        while (!(block = archive.read(8 * 1048576)).isEmpty())
            file.write(block);
        file.write(QByteArray(PackageWriter::fill(bodySize), '\0'));
        file.close();
        package.setFileName(name);
        ready = package.open(QIODevice::ReadOnly) && InstallLog::open(QString());
    }

    // Everything but the destination directory itself, so each run starts empty.
    void clear() const
    {
        QDir dir(destination);
        for (const QFileInfo &entry : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }
};

std::unique_ptr<Fixture> fixture;

Fixture &shared()
{
    if (!fixture)
        fixture = std::make_unique<Fixture>();
    return *fixture;
}

void installTarChunk(benchmark::State &state)
{
    Fixture &f = shared();
    if (!f.ready) {
        state.SkipWithError("cannot build the package");
        return;
    }
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        ExtractionContext context;
        context.chunkSize = f.bodySize;
        context.dateTimeMode = 2;
        const bool positioned = f.package.seek(16 + 8);
        state.ResumeTiming();
        if (!positioned || !chunk.install(f.package, context))
            state.SkipWithError("install failed (see the install log)");
    }
    state.SetBytesProcessed(state.iterations() * f.bodySize);
}

void tarThenMd5sum(benchmark::State &state)
{
    Fixture &f = shared();
    if (!f.ready) {
        state.SkipWithError("cannot build the package");
        return;
    }
    const QString script = QStringLiteral("tar -xzf \"$1\" -C \"$2\" && cd \"$2\" && md5sum -c --quiet \"$3\"");
    for (auto _ : state) {
        state.PauseTiming();
        f.clear();
        state.ResumeTiming();
        QProcess process;
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), archivePath,
                                             f.destination, f.base + QStringLiteral("_md5")});
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            state.SkipWithError("tar -xzf or md5sum -c failed");
    }
    state.SetBytesProcessed(state.iterations() * f.bodySize);
}

BENCHMARK(installTarChunk)->Name("TarInstall/tarChunk")->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tarThenMd5sum)->Name("TarInstall/tarXzfMd5sum")->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of each benchmark.
class BestTimeReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const double t = run.GetAdjustedRealTime();
            auto it = best.find(name);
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
    benchmark::Initialize(&argc, argv);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ratio tar chunk install vs tar -xzf + md5sum -c (speed, goal >= 0.8): %.2f\n",
                reporter.ratio("TarInstall/tarChunk", "TarInstall/tarXzfMd5sum"));
    if (fixture)
        InstallLog::close(InstallLog::Suspended);
    fixture.reset();
    benchmark::Shutdown();
    return 0;
}
