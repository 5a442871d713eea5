// The installer's integrity pass (length, SHA-256 of every covered byte)
// against sha256sum of the same package file, in the same run.
#include "bench_support.h"
#include "package/chunk_framing.h"
#include "package/composite_file.h"
#include "package/package_integrity.h"
#include "tools/package_sealer.h"
#include "tools/package_writer.h"

#include <benchmark/benchmark.h>

#include <QProcess>

namespace {

// 268435456 bytes, still within the quint32 length field of the chunk header.
constexpr qint64 PayloadSize = 256 * 1024 * 1024;

// ready must stay the last member: its initialiser calls build(), which already uses both paths.
struct Fixture {
    bench::TempDir dir;
    QString plain = dir.filePath("plain.pkg");
    QString sealed = dir.filePath("sealed.pkg");
    bool ready = build();

    bool build()
    {
        HeaderSpec header;
        header.packageTypeCode = 2;
        const QByteArray head = PackageWriter().addHeader(header).data();
        // One big chunk of a type no walk installs: the pass reads it like any other.
        if (!bench::FileWriter(plain)
                 .bytes(head)
                 .bytes(encodeChunkHeader(21, quint32(PayloadSize)))
                 .pseudoRandom(PayloadSize, 11)
                 .finish())
            return false;
        // Writes the sealed package from the plain one. Both benchmarks read only the sealed file,
        // so they go over the same bytes.
        PackageSealer sealer(nullptr);
        return sealer.seal(plain, sealed, 0);
    }
};

void integrityPass(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    for (auto _ : state) {
        CompositeFile package;
        package.setFileName(f->sealed);
        IntegrityReport report;
        // The check runs only if the open succeeds. The report is required by the call but not
        // read here; the return value alone decides.
        if (!package.open(QIODevice::ReadOnly) || !PackageIntegrity::check(package, nullptr, report))
            state.SkipWithError("the package does not check");
    }
    // Counts the payload only, without the headers and whatever sealing adds. sha256sum() counts
    // the same way, so the ratio is not affected.
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

void sha256sum(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral("sha256sum"), {f->sealed});
        // -1 waits without a limit, where the default would give up after 30 seconds. A program
        // that cannot be started makes the wait return false, and an unreadable file shows in the
        // exit code.
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * PayloadSize);
}

// Real time is essential for the pair: sha256sum works in a child process, whose CPU time is not
// part of this process's own. Starting that child is included in its time.
BENCHMARK(integrityPass)->Name("Integrity/PackageIntegrity::check")->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256sum)->Name("Integrity/sha256sum")->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The ratio is looked up by these two names, so they must stay equal to the registered ones.
    return bench::runMain(argc, argv, bench::Timing::Real,
                          {{"integrity pass/sha256sum", "throughput", 0.9, "Integrity/PackageIntegrity::check",
                            "Integrity/sha256sum"}});
}
