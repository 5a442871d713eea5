// The zlib block stream of payload extraction against a direct zlib
// uncompress loop over the same records, both writing the output file.
#include "bench_support.h"
#include "core/install_progress_notifier.h"
#include "package/chunk.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <zlib.h>

#include <cstring>

#include <unistd.h>

namespace {

constexpr int Blocks = 32;
constexpr int BlockPlain = 1024 * 1024 - 4096; // compressed records stay within 1 MiB
constexpr quint32 CompressedBlock = 256;
constexpr quint32 CompressedEnd = 257;

// Appends the low byte first: 257 becomes 01 01 00 00.
void appendLe32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char(v >> (8 * i)));
}

// Writes a package holding 32 records and an end record. A record is a 4-byte type, a 4-byte size,
// the qCompress output and zero fill; the size leaves out the fill, so a reader has to work that
// out with fillSize too.
struct Fixture {
    bench::TempDir dir;
    QString package = dir.filePath("update.pkg");
    QString output = dir.filePath("out.bin");
    qint64 plainBytes = 0;
    bool ready = false;

    Fixture()
    {
        // Text-like data that compresses about 3:1, a little different in every block.
        QByteArray stream;
        for (int b = 0; b < Blocks; ++b) {
            QByteArray plain(BlockPlain, '\0');
            quint32 state = 12345u + quint32(b);
            for (int i = 0; i < BlockPlain; ++i) {
                state = state * 1103515245u + 12345u;
                // The alphabet has 21 characters, so the modulus never reaches the terminating
                // NUL. The upper half of the state is used because the low bits of such a
                // generator repeat after short periods.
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
        ready = bench::FileWriter(package).leadIn().bytes(stream).finish();
    }
};

void blockStream(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    // Declared before the chunk, which holds a pointer to it, so that it is destroyed after the
    // chunk.
    InstallProgressNotifier notifier;
    bench::PayloadChunk chunk(&notifier);
    for (auto _ : state) {
        if (!chunk.extractFrom(f->package, 0, f->output, COMPRESSION_ZLIB_BLOCKS, CIPHER_NONE))
            state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(state.iterations() * f->plainBytes);
}

// Makes one read(2) and accepts nothing but the full count, so end of file in the middle of a
// record is a failure.
bool readFully(int fd, char *buffer, size_t count)
{
    return ::read(fd, buffer, count) == ssize_t(count);
}

void directUncompress(benchmark::State &state)
{
    const Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    const QByteArray in = QFile::encodeName(f->package);
    const QByteArray out = QFile::encodeName(f->output);
    QByteArray record(1024 * 1024, '\0');
    // Twice the size of a record buffer, well above the 1044480 bytes that a block expands to.
    QByteArray plain(2 * 1024 * 1024, '\0');
    for (auto _ : state) {
        const bench::Fd source = bench::Fd::openAt(in, PackageLeadInSize);
        const bench::Fd dest = bench::Fd::create(out);
        bool ok = source.isOpen() && dest.isOpen();
        while (ok) {
            unsigned char header[8];
            ok = readFully(source.get(), reinterpret_cast<char *>(header), 8);
            // The two low bytes are enough to tell 256 (00 01) from 257 (01 01). The size is
            // copied in host byte order, which matches appendLe32 on a little-endian machine.
            const quint32 type = quint32(header[0]) | quint32(header[1]) << 8;
            quint32 size = 0;
            std::memcpy(&size, header + 4, 4);
            // Leaves the loop with ok still true at the end record and false after a failed header
            // read, which is what the check below the loop relies on.
            if (!ok || type == CompressedEnd)
                break;
            // The fill is read along with the data, so that the next read starts at a record
            // header.
            const size_t padded = size + size_t(fillSize(size));
            ok = readFully(source.get(), record.data(), padded);
            // Goes in as the capacity of plain and comes back as the number of bytes produced,
            // which is the count written out.
            uLongf length = uLongf(plain.size());
            // qCompress puts the plain length in 4 bytes before the zlib data; uncompress does not
            // know that prefix, so it is skipped and taken off the size.
            ok = ok && ::uncompress(reinterpret_cast<Bytef *>(plain.data()), &length,
                                    reinterpret_cast<const Bytef *>(record.constData()) + 4, size - 4) == Z_OK;
            ok = ok && ::write(dest.get(), plain.constData(), length) == ssize_t(length);
        }
        if (!ok)
            state.SkipWithError("direct loop failed");
    }
    state.SetBytesProcessed(state.iterations() * f->plainBytes);
}

BENCHMARK(blockStream)->Name("Zlib/blockStream")->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(directUncompress)->Name("Zlib/directUncompress")->Repetitions(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runMain(argc, argv, bench::Timing::Cpu,
                          {{"zlib block stream extractPayload/direct uncompress", "throughput", 0.9, "Zlib/blockStream",
                            "Zlib/directUncompress"}});
}
