#pragma once

// What the benchmark programs share: scratch directories and files, a
// one-chunk package in a sandbox, and a main() that runs the registered
// benchmarks and prints ratios against a reference measured in the same run.
// Header-only: every *_bench.cpp is a program of its own.
#include "core/install_log.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "tests/support/sandbox.h"
#include "tools/package_writer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

// A scratch directory under the system's temporary directory, removed with
// everything in it when the holder goes.
class TempDir
{
public:
    explicit TempDir(const char *prefix = "vex-bench")
        : dir(QDir::tempPath() + QLatin1Char('/') + QLatin1String(prefix) + QStringLiteral("-XXXXXX"))
    {
    }
    bool isValid() const { return dir.isValid(); }
    QString path() const { return dir.path(); }
    QString filePath(const char *name) const { return dir.filePath(QLatin1String(name)); }

private:
    QTemporaryDir dir;
};

// xorshift64 words from `state` onwards (the state moves on): as good as
// incompressible for gzip and zlib, and far cheaper than a real generator.
inline void fillPseudoRandom(char *data, qsizetype size, quint64 &state)
{
    for (qsizetype at = 0; at < size; at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data + at, &state, size_t(qMin<qsizetype>(8, size - at)));
    }
}

inline QByteArray pseudoRandomBytes(qsizetype size, quint64 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    fillPseudoRandom(data.data(), size, seed);
    return data;
}

// Writes a scratch file piece by piece; finish() tells whether every piece went in.
class FileWriter
{
public:
    static constexpr qsizetype BlockSize = 1024 * 1024;

    explicit FileWriter(const QString &path) : file(path) { ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate); }

    FileWriter &bytes(const QByteArray &data)
    {
        ok = ok && file.write(data) == data.size();
        return *this;
    }
    FileWriter &zeros(qint64 count) { return blocks(count, [](QByteArray &block, qint64) { block.fill('\0'); }); }
    // The 16 bytes in front of a package's first chunk.
    FileWriter &leadIn() { return zeros(PackageLeadInSize); }
    // Byte i of the n-th block of 1 MiB is i * 7 + n: cheap, and no two blocks alike.
    FileWriter &pattern(qint64 count)
    {
        return blocks(count, [](QByteArray &block, qint64 n) {
            for (qsizetype i = 0; i < block.size(); ++i)
                block[i] = char(i * 7 + n);
        });
    }
    FileWriter &pseudoRandom(qint64 count, quint64 seed)
    {
        return blocks(count, [&seed](QByteArray &block, qint64) { fillPseudoRandom(block.data(), block.size(), seed); });
    }
    FileWriter &contentsOf(const QString &path)
    {
        QFile source(path);
        ok = ok && source.open(QIODevice::ReadOnly);
        QByteArray block;
        while (ok && !(block = source.read(8 * BlockSize)).isEmpty())
            bytes(block);
        ok = ok && source.error() == QFileDevice::NoError;
        return *this;
    }

    [[nodiscard]] bool finish()
    {
        ok = ok && file.flush();
        file.close();
        return ok;
    }

private:
    template <typename Fill>
    FileWriter &blocks(qint64 count, Fill fill)
    {
        QByteArray block;
        for (qint64 n = 0; ok && count > 0; ++n) {
            block.resize(qsizetype(qMin<qint64>(count, BlockSize)));
            fill(block, n);
            bytes(block);
            count -= block.size();
        }
        return *this;
    }

    QFile file;
    bool ok = false;
};

// A file descriptor for the plain read(2)/write(2) reference loops, closed
// when the holder goes.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    Fd(Fd &&other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd &operator=(Fd &&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Open for reading from `offset` on; not open when either step fails.
    static Fd openAt(const QByteArray &path, qint64 offset = 0)
    {
        Fd file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (file.isOpen() && ::lseek(file.fd, offset, SEEK_SET) != offset)
            return Fd();
        return file;
    }
    static Fd create(const QByteArray &path)
    {
        return Fd(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }

    bool isOpen() const { return fd >= 0; }
    int get() const { return fd; }

private:
    int fd;
};

// Empty when the file cannot be read.
inline QByteArray md5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// A file chunk that only lends its payload extraction to a benchmark.
class PayloadChunk : public Chunk
{
public:
    explicit PayloadChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}
    bool install(CompositeFile &, ExtractionContext &) override { return false; }

    // Opens the package as an installation would and extracts the payload
    // right behind its lead-in.
    [[nodiscard]] bool extractFrom(const QString &packagePath, quint32 length, const QString &destination,
                                   int compressionType, int cipherType)
    {
        CompositeFile package;
        package.setFileName(packagePath);
        return package.open(QIODevice::ReadOnly) && package.seek(PackageLeadInSize)
               && extractPayload(package, length, destination, compressionType, cipherType);
    }
};

// A package of one chunk in a sandbox, open for reading, with the install log
// open in the sandbox's update directory: what a chunk's walks need.
class ChunkPackage
{
public:
    ChunkPackage() = default;
    ChunkPackage(const ChunkPackage &) = delete;
    ChunkPackage &operator=(const ChunkPackage &) = delete;
    ~ChunkPackage()
    {
        if (logOpen)
            InstallLog::close(InstallLog::Suspended);
    }

    // Lead-in, the chunk header, `head`, the `payloadSize` bytes that
    // `writePayload` adds, and the fill.
    [[nodiscard]] bool build(quint32 type, const QByteArray &head, qint64 payloadSize,
                             const std::function<void(FileWriter &)> &writePayload)
    {
        bodySize = head.size() + payloadSize;
        const QString name = box.path(QStringLiteral("update.pkg"));
        FileWriter file(name);
        file.leadIn().bytes(encodeChunkHeader(type, quint32(bodySize))).bytes(head);
        writePayload(file);
        if (!file.zeros(fillSize(bodySize)).finish())
            return false;
        package.setFileName(name);
        logOpen = package.open(QIODevice::ReadOnly) && InstallLog::open(QString());
        return logOpen;
    }

    // Places the package at the chunk's body and describes the chunk, as the
    // walks do before they hand a chunk over.
    [[nodiscard]] bool atBody(ExtractionContext &context, int dateTimeMode)
    {
        context.chunkSize = bodySize;
        context.dateTimeMode = dateTimeMode;
        return package.seek(PackageLeadInSize + ChunkHeaderSize);
    }

    Sandbox box;
    CompositeFile package;
    qint64 bodySize = 0;

private:
    bool logOpen = false;
};

// The fixture all benchmarks of a program share: built on first use (before
// the first timed loop) and dropped by release() once the results are out.
template <typename Fixture>
class Shared
{
public:
    static Fixture &get()
    {
        std::unique_ptr<Fixture> &p = holder();
        if (!p)
            p = std::make_unique<Fixture>();
        return *p;
    }
    // The fixture when it has its `ready` flag up; else the benchmark is
    // marked failed and this is null.
    static Fixture *ready(benchmark::State &state)
    {
        Fixture &f = get();
        if (f.ready)
            return &f;
        state.SkipWithError("the fixture could not be built");
        return nullptr;
    }
    static void release() { holder().reset(); }

private:
    static std::unique_ptr<Fixture> &holder()
    {
        static std::unique_ptr<Fixture> p;
        return p;
    }
};

// CPU time where the machine is shared and the work is ours; real time where
// it waits for the disk or for other processes.
enum class Timing { Cpu, Real };

// Prints the usual console table (in colour on a terminal only, so that piped
// output stays plain) and keeps the fastest repetition of each benchmark (per
// iteration), and the median of those run in repetitions, by the name it was
// registered under.
class BestTimeReporter : public benchmark::ConsoleReporter
{
public:
    explicit BestTimeReporter(Timing timing)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular), timing(timing)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                medians[run.run_name.function_name] =
                    timing == Timing::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const double t = timing == Timing::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            const auto it = best.find(name);
            if (it == best.end() || t < it->second)
                best[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // NaN when the benchmark did not run or failed in every repetition.
    double fastest(const std::string &name) const
    {
        const auto it = best.find(name);
        return it == best.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    }
    // The reference's time over ours: above 1 when ours is faster.
    double ratio(const std::string &ours, const std::string &reference) const
    {
        const double a = fastest(ours);
        return a > 0 ? fastest(reference) / a : std::numeric_limits<double>::quiet_NaN();
    }
    // The median of a benchmark's repetitions; NaN unless it ran more than one.
    double median(const std::string &name) const
    {
        const auto it = medians.find(name);
        return it == medians.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    }
    // As ratio(), from the medians of the repetitions.
    double medianRatio(const std::string &ours, const std::string &reference) const
    {
        const double a = median(ours);
        return a > 0 ? median(reference) / a : std::numeric_limits<double>::quiet_NaN();
    }
    // `part`'s time in percent of `whole`'s.
    double share(const std::string &part, const std::string &whole) const
    {
        const double b = fastest(whole);
        return b > 0 ? 100.0 * fastest(part) / b : std::numeric_limits<double>::quiet_NaN();
    }

private:
    Timing timing;
    std::map<std::string, double> best;
    std::map<std::string, double> medians;
};

// "ratio <name> (<kind>, goal >= <goal>): <value>"
inline void printRatio(const char *name, const char *kind, double goal, double value)
{
    std::printf("ratio %s (%s, goal >= %.1f): %.2f\n", name, kind, goal, value);
}

// "share <name> (goal < <goal> %): <value> %"
inline void printShare(const char *name, double goal, double value)
{
    std::printf("share %s (goal < %g %%): %.2f %%\n", name, goal, value);
}

// Reads the benchmark options; false (after naming it) on one it does not know.
inline bool initialize(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

using Report = std::function<void(const BestTimeReporter &)>;

// Runs the registered benchmarks, then `report` prints from their fastest repetitions.
inline int runAndReport(Timing timing, const Report &report)
{
    BestTimeReporter reporter(timing);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report(reporter);
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

// The whole main() of a program whose fixture is built on first use.
inline int runMain(int argc, char **argv, Timing timing, const Report &report)
{
    if (!initialize(argc, argv))
        return 1;
    return runAndReport(timing, report);
}

// One printed ratio: our benchmark against the reference, by registered name.
struct Comparison {
    const char *name;
    const char *kind; // what the ratio compares: "throughput", "speed"
    double goal;
    std::string ours;
    std::string reference;
};

inline Report printing(const std::vector<Comparison> &comparisons)
{
    return [comparisons](const BestTimeReporter &best) {
        for (const Comparison &c : comparisons)
            printRatio(c.name, c.kind, c.goal, best.ratio(c.ours, c.reference));
    };
}

// The whole main() of a program that prints only ratios.
inline int runMain(int argc, char **argv, Timing timing, const std::vector<Comparison> &comparisons)
{
    return runMain(argc, argv, timing, printing(comparisons));
}

} // namespace bench
