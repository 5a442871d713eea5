// The zlib block stream of payload extraction against a direct zlib
// uncompress loop over the same records, both writing the output file.
#include "install/install_progress_notifier.h"
#include "package/chunk.h"
#include "package/composite_file.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int Blocks = 32;
constexpr int BlockPlain = 1024 * 1024 - 4096; // compressed records stay within 1 MiB
constexpr quint32 CompressedBlock = 256;
constexpr quint32 CompressedEnd = 257;

class BenchChunk : public Chunk
{
public:
    explicit BenchChunk(InstallProgressNotifier *notifier) : Chunk(FILE_CHUNK, notifier) {}
    bool install(CompositeFile &, ExtractionContext &) override { return false; }
};

void appendLe32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char(v >> (8 * i)));
}

struct Fixture {
    QTemporaryDir dir;
    QString package = dir.filePath(QStringLiteral("update.pkg"));
    QString output = dir.filePath(QStringLiteral("out.bin"));
    qint64 plainBytes = 0;

    Fixture()
    {
        // Text-like data that compresses about 3:1, a little different in every block.
        QByteArray stream(16, '\0');
        for (int b = 0; b < Blocks; ++b) {
            QByteArray plain(BlockPlain, '\0');
            quint32 state = 12345u + quint32(b);
            for (int i = 0; i < BlockPlain; ++i) {
                state = state * 1103515245u + 12345u;
                plain[i] = "etaoin shrdlu cmfwyp\n"[(state >> 16) % 21];
            }
            const QByteArray block = qCompress(plain);
            appendLe32(stream, CompressedBlock);
            appendLe32(stream, quint32(block.size()));
            stream += block;
            stream += QByteArray(int(fillSize(block.size())), '\0');
            plainBytes += plain.size();
        }
        appendLe32(stream, CompressedEnd);
        appendLe32(stream, 0);
        QFile file(package);
        if (file.open(QIODevice::WriteOnly))
            file.write(stream);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void blockStream(benchmark::State &state)
{
    Fixture &f = fixture();
    InstallProgressNotifier notifier;
    BenchChunk chunk(&notifier);
    for (auto _ : state) {
        CompositeFile package;
        package.setFileName(f.package);
        if (!package.open(QIODevice::ReadOnly) || !package.seek(16)
            || !chunk.extractPayload(package, 0, f.output, COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE))
            state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(state.iterations() * f.plainBytes);
}

// The bench programs are not linked with -lz; zlib is already in the process
// (Qt uses the system libz), so its uncompress is looked up there.
using UncompressFunction = decltype(&::uncompress);

UncompressFunction zlibUncompress()
{
    static const auto function = reinterpret_cast<UncompressFunction>(dlsym(RTLD_DEFAULT, "uncompress"));
    return function;
}

bool readFully(int fd, char *buffer, size_t count)
{
    return ::read(fd, buffer, count) == ssize_t(count);
}

void directUncompress(benchmark::State &state)
{
    Fixture &f = fixture();
    const UncompressFunction uncompress = zlibUncompress();
    if (!uncompress) {
        state.SkipWithError("zlib uncompress not found");
        return;
    }
    const QByteArray in = QFile::encodeName(f.package);
    const QByteArray out = QFile::encodeName(f.output);
    QByteArray record(1024 * 1024, '\0');
    QByteArray plain(2 * 1024 * 1024, '\0');
    for (auto _ : state) {
        const int source = ::open(in.constData(), O_RDONLY);
        const int dest = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        bool ok = source >= 0 && dest >= 0 && ::lseek(source, 16, SEEK_SET) == 16;
        while (ok) {
            unsigned char header[8];
            ok = readFully(source, reinterpret_cast<char *>(header), 8);
            const quint32 type = quint32(header[0]) | quint32(header[1]) << 8;
            quint32 size = 0;
            std::memcpy(&size, header + 4, 4);
            if (!ok || type == CompressedEnd)
                break;
            const size_t padded = size + size_t(fillSize(size));
            ok = readFully(source, record.data(), padded);
            uLongf length = uLongf(plain.size());
            ok = ok && uncompress(reinterpret_cast<Bytef *>(plain.data()), &length,
                                    reinterpret_cast<const Bytef *>(record.constData()) + 4, size - 4) == Z_OK;
            ok = ok && ::write(dest, plain.constData(), length) == ssize_t(length);
        }
        if (source >= 0)
            ::close(source);
        if (dest >= 0)
            ::close(dest);
        if (!ok)
            state.SkipWithError("direct loop failed");
    }
    state.SetBytesProcessed(state.iterations() * f.plainBytes);
}

BENCHMARK(blockStream)->Name("Zlib/blockStream")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(directUncompress)->Name("Zlib/directUncompress")->Repetitions(5)->Unit(benchmark::kMillisecond);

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
    std::printf("ratio zlib block stream extractPayload/direct uncompress (throughput, goal >= 0.9): %.2f\n",
                reporter.ratio("Zlib/blockStream", "Zlib/directUncompress"));
    benchmark::Shutdown();
    return 0;
}
