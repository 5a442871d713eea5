// The two counting walks of a tar chunk (required space, bytes to process)
// against its install walk, on one 200 MiB tar.gz chunk whose describing
// members come first, as the packaging tool writes them.
#include "install/install_log.h"
#include "install/paths.h"
#include "installers/tar_chunk.h"
#include "package/composite_file.h"
#include "support/package_writer.h"
#include "support/sandbox.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int FileCount = 50;
constexpr qsizetype FileSize = 4 * 1048576; // 200 MiB in all, nearly incompressible

la_ssize_t appendBytes(struct archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

QByteArray fileContent(int index)
{
    QByteArray data(FileSize, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ull * quint64(index + 1);
    auto *words = reinterpret_cast<quint64 *>(data.data());
    for (qsizetype i = 0; i < FileSize / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        words[i] = x;
    }
    return data;
}

void addMember(struct archive *a, const QByteArray &name, const QByteArray *content)
{
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, name.constData());
    archive_entry_set_mtime(e, 1577880000, 0);
    archive_entry_set_filetype(e, content ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(e, content ? 0644 : 0755);
    archive_entry_set_size(e, content ? content->size() : 0);
    archive_write_header(a, e);
    if (content)
        archive_write_data(a, content->constData(), size_t(content->size()));
    archive_entry_free(e);
}

QByteArray makeArchive()
{
    QByteArray listing = "drwxr-xr-x root/root 0 2020-01-01 12:00 ./data/\n";
    QByteArray sums;
    for (int i = 0; i < FileCount; ++i) {
        const QByteArray name = "./data/f" + QByteArray::number(i) + ".bin";
        listing += "-rw-r--r-- root/root " + QByteArray::number(FileSize) + " 2020-01-01 12:00 " + name + "\n";
        sums += QCryptographicHash::hash(fileContent(i), QCryptographicHash::Md5).toHex() + "  " + name + "\n";
    }
    QByteArray out;
    out.reserve(FileCount * FileSize + FileSize);
    struct archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_open(a, &out, nullptr, appendBytes, nullptr);
    addMember(a, "./big_tart", &listing);
    addMember(a, "./big_md5", &sums);
    addMember(a, "./data/", nullptr);
    for (int i = 0; i < FileCount; ++i) {
        const QByteArray content = fileContent(i);
        addMember(a, "./data/f" + QByteArray::number(i) + ".bin", &content);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

struct Fixture {
    Sandbox box;
    CompositeFile package;
    qint64 bodyStart = 0;
    qint64 bodySize = 0;
    bool ready = false;

    Fixture()
    {
        const QByteArray archive = makeArchive();
        const QByteArray head =
            BodyBuilder().digest(QByteArray(16, '\0')).u32(0).i16(-1).cstring(QStringLiteral("/rootfs/opt/big.tar.gz"));
        bodySize = head.size() + archive.size();
        bodyStart = 16 + 8;
        const QString name = box.path(QStringLiteral("big.pkg"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QByteArray(16, '\0'));
        file.write(PackageWriter::chunkHeader(TAR_CHUNK, quint32(bodySize)));
        file.write(head);
        file.write(archive);
        file.write(QByteArray(PackageWriter::fill(bodySize), '\0'));
        file.close();
        QDir().mkpath(EmmcRoot() + QStringLiteral("/rootfs/opt"));
        package.setFileName(name);
        ready = package.open(QIODevice::ReadOnly) && InstallLog::open(QString());
    }

    bool run(bool (TarChunk::*operation)(CompositeFile &, ExtractionContext &), TarChunk &chunk)
    {
        ExtractionContext context;
        context.chunkSize = bodySize;
        context.dateTimeMode = 2;
        return package.seek(bodyStart) && (chunk.*operation)(package, context);
    }
};

std::unique_ptr<Fixture> fixture;

Fixture &shared()
{
    if (!fixture)
        fixture = std::make_unique<Fixture>();
    return *fixture;
}

void installWalk(benchmark::State &state)
{
    Fixture &f = shared();
    if (!f.ready) {
        state.SkipWithError("fixture");
        return;
    }
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        if (!f.run(&TarChunk::install, chunk))
            state.SkipWithError("install failed");
        state.PauseTiming();
        QDir(EmmcRoot() + QStringLiteral("/rootfs/opt/data")).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * f.bodySize);
}

void countingWalks(benchmark::State &state)
{
    Fixture &f = shared();
    if (!f.ready) {
        state.SkipWithError("fixture");
        return;
    }
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        if (!f.run(&TarChunk::computeRequiredSpace, chunk) || !f.run(&TarChunk::countBytesToProcess, chunk))
            state.SkipWithError("counting failed");
    }
}

BENCHMARK(installWalk)->Name("TarChunk/install")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(countingWalks)->Name("TarChunk/spaceAndBytes")->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of each benchmark (real time: the walks wait for disk and md5sum).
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
    double share(const std::string &part, const std::string &whole) const
    {
        const auto a = best.find(part);
        const auto b = best.find(whole);
        if (a == best.end() || b == best.end() || b->second <= 0)
            return std::numeric_limits<double>::quiet_NaN();
        return 100.0 * a->second / b->second;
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
    std::printf("share of the space and bytes walks in the install walk of a 200 MiB tar.gz chunk "
                "(goal < 5 %%): %.2f %%\n",
                reporter.share("TarChunk/spaceAndBytes", "TarChunk/install"));
    if (fixture)
        InstallLog::close(InstallLog::Suspended);
    fixture.reset();
    benchmark::Shutdown();
    return 0;
}
