// verifyFileMd5 (QCryptographicHash) against OpenSSL's MD5 over the same
// file, read in the same 16 MiB pieces.
#include "package/chunk.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 FileSize = 128 * 1024 * 1024;
constexpr qint64 PieceSize = 16 * 1024 * 1024;

struct Fixture {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("file.bin"));
    QByteArray digest;

    Fixture()
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        QCryptographicHash hash(QCryptographicHash::Md5);
        QByteArray block(1024 * 1024, '\0');
        for (qint64 written = 0; written < FileSize; written += block.size()) {
            for (int i = 0; i < block.size(); ++i)
                block[i] = char(i * 7 + written / block.size());
            file.write(block);
            hash.addData(block);
        }
        digest = hash.result();
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void verifyMd5(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        if (!verifyFileMd5(f.digest, f.path))
            state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(state.iterations() * FileSize);
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

void opensslMd5(benchmark::State &state)
{
    Fixture &f = fixture();
    const QByteArray name = QFile::encodeName(f.path);
    std::unique_ptr<char[]> piece(new char[PieceSize]);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    for (auto _ : state) {
        const int fd = ::open(name.constData(), O_RDONLY);
        bool ok = fd >= 0 && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
        ssize_t got = 0;
        while (ok && (got = ::read(fd, piece.get(), PieceSize)) > 0)
            ok = EVP_DigestUpdate(ctx.get(), piece.get(), size_t(got));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = ok && got == 0 && EVP_DigestFinal_ex(ctx.get(), md, &length)
            && QByteArray(reinterpret_cast<const char *>(md), int(length)) == f.digest;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(state.iterations() * FileSize);
}

BENCHMARK(verifyMd5)->Name("Md5/verifyFileMd5")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(opensslMd5)->Name("Md5/openssl")->Repetitions(5)->Unit(benchmark::kMillisecond);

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
    std::printf("ratio verifyFileMd5/OpenSSL MD5 (throughput, goal >= 0.8): %.2f\n",
                reporter.ratio("Md5/verifyFileMd5", "Md5/openssl"));
    benchmark::Shutdown();
    return 0;
}
