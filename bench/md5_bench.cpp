// verifyFileMd5 (QCryptographicHash) against OpenSSL's MD5 over the same
// file, read in the same 16 MiB pieces.
#include "bench_support.h"
#include "package/chunk.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>

#include <memory>

#include <unistd.h>

namespace {

constexpr qint64 FileSize = 128 * 1024 * 1024;
constexpr qint64 PieceSize = 16 * 1024 * 1024;

// Members initialise in declaration order, and each needs the ones above it: path comes from dir,
// ready writes the file at path, and digest is taken from the finished file. Reordering them would
// hash a file that does not exist yet.
struct Fixture {
    bench::TempDir dir;
    QString path = dir.filePath("file.bin");
    bool ready = bench::FileWriter(path).pattern(FileSize).finish();
    QByteArray digest = bench::md5Of(path);
};

void verifyMd5(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    for (auto _ : state) {
        if (!verifyFileMd5(f->digest, f->path))
            state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(state.iterations() * FileSize);
}

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

void opensslMd5(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    const QByteArray name = QFile::encodeName(f->path);
    std::unique_ptr<char[]> piece(new char[PieceSize]);
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
    // One context serves all iterations, because EVP_DigestInit_ex resets it for a new digest each
    // time.
    for (auto _ : state) {
        const bench::Fd file = bench::Fd::openAt(name);
        bool ok = file.isOpen() && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
        ssize_t got = 0;
        // 128 MiB in pieces of 16 MiB takes eight full reads and a ninth that returns 0. A read
        // error also ends the loop, but with got at -1, so the got == 0 test below tells a
        // complete file from a broken one.
        while (ok && (got = ::read(file.get(), piece.get(), PieceSize)) > 0)
            ok = EVP_DigestUpdate(ctx.get(), piece.get(), size_t(got));
        unsigned char md[EVP_MAX_MD_SIZE];
        // EVP_DigestFinal_ex sets this to 16 for MD5; the buffer is sized for the largest digest
        // OpenSSL has.
        unsigned int length = 0;
        ok = ok && got == 0 && EVP_DigestFinal_ex(ctx.get(), md, &length)
            && QByteArray(reinterpret_cast<const char *>(md), int(length)) == f->digest;
        if (!ok)
            state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(state.iterations() * FileSize);
}

BENCHMARK(verifyMd5)->Name("Md5/verifyFileMd5")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(opensslMd5)->Name("Md5/openssl")->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runMain(argc, argv, bench::Timing::Cpu,
                          {{"verifyFileMd5/OpenSSL MD5", "throughput", 0.8, "Md5/verifyFileMd5", "Md5/openssl"}});
}
