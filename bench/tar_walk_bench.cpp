// The two counting walks of a tar chunk (required space, bytes to process)
// against its install walk, on one 200 MiB tar.gz chunk whose describing
// members come first, as the packaging tool writes them.
#include "bench_support.h"
#include "core/constants.h"
#include "core/paths.h"
#include "installers/tar_chunk.h"
#include "package/composite_file.h"
#include "support/package_writer.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>

#include <archive.h>
#include <archive_entry.h>

namespace {

constexpr int FileCount = 50;
constexpr qsizetype FileSize = 4 * 1048576; // 200 MiB in all, nearly incompressible

// Write callback for libarchive; data is the QByteArray given to archive_write_open. Returning the
// full length reports that the whole buffer was taken.
la_ssize_t appendBytes(struct archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

// The same index must give the same bytes each time, since makeArchive calls this once for the
// checksum and again for the member. The index + 1 keeps file 0 from getting seed 0, and the
// unsigned product may wrap without harm.
QByteArray fileContent(int index)
{
    return bench::pseudoRandomBytes(FileSize, 0x9E3779B97F4A7C15ull * quint64(index + 1));
}

// Adds a regular file, or a directory when content is null. The size has to be set before the
// header is written, because a tar header states it ahead of the data. The entry stays owned here
// and is freed at the end.
void addMember(struct archive *a, const QByteArray &name, const QByteArray *content)
{
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, name.constData());
    // 2020-01-01 12:00 UTC, the time that the listing gives for each member.
    archive_entry_set_mtime(e, 1577880000, 0);
    archive_entry_set_filetype(e, content ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(e, content ? 0644 : 0755);
    archive_entry_set_size(e, content ? content->size() : 0);
    archive_write_header(a, e);
    if (content)
        archive_write_data(a, content->constData(), size_t(content->size()));
    archive_entry_free(e);
}

// Builds the archive in memory. The listing and the checksums must be complete before the first
// member is written, as they lead the archive, so each file is generated twice rather than keeping
// 200 MiB of contents around.
QByteArray makeArchive()
{
    QByteArray listing = "drwxr-xr-x root/root 0 2020-01-01 12:00 ./data/\n";
    QByteArray sums;
    for (int i = 0; i < FileCount; ++i) {
        const QByteArray name = "./data/f" + QByteArray::number(i) + ".bin";
        listing += "-rw-r--r-- root/root " + QByteArray::number(FileSize) + " 2020-01-01 12:00 " + name + "\n";
        // The md5sum line format: hex digest, two spaces, name.
        sums += QCryptographicHash::hash(fileContent(i), QCryptographicHash::Md5).toHex() + "  " + name + "\n";
    }
    QByteArray out;
    // Room for 204 MiB, the plain contents plus one file's worth, so that appending does not keep
    // reallocating a huge array.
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
    // Closing writes the end of the tar and flushes the gzip filter into out; the array is not a
    // whole archive before this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

struct Fixture {
    bench::ChunkPackage chunk;
    bool ready = false;

    Fixture()
    {
        const QByteArray archive = makeArchive();
        const QByteArray head =
            BodyBuilder().digest(QByteArray(DigestSize, '\0')).u32(0).i16(-1).cstring(QStringLiteral("/rootfs/opt/big.tar.gz"));
        QDir().mkpath(EmmcRoot() + QStringLiteral("/rootfs/opt"));
        // The lambda holds a reference to the local archive, so it must not be called after this
        // constructor ends.
        ready = chunk.build(TAR_CHUNK, head, archive.size(), [&archive](bench::FileWriter &file) { file.bytes(archive); });
    }

    // Runs one TarChunk walk, chosen by member pointer. Each call takes a new context and
    // positions it at the chunk's body again, so walks can follow one another on the same package;
    // if positioning fails, the walk is not started.
    bool run(bool (TarChunk::*operation)(CompositeFile &, ExtractionContext &), TarChunk &tar)
    {
        ExtractionContext context;
        return chunk.atBody(context, DATE_TIME_ORIGINAL) && (tar.*operation)(chunk.package, context);
    }
};

void installWalk(benchmark::State &state)
{
    Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        if (!f->run(&TarChunk::install, chunk))
            state.SkipWithError("install failed");
        // Deleting the 200 MiB tree is not timed, and the next install finds no data directory to
        // overwrite.
        state.PauseTiming();
        QDir(EmmcRoot() + QStringLiteral("/rootfs/opt/data")).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * f->chunk.bodySize);
}

void countingWalks(benchmark::State &state)
{
    Fixture *f = bench::Shared<Fixture>::ready(state);
    if (!f)
        return;
    TarChunk chunk(nullptr);
    for (auto _ : state) {
        // One iteration is both walks together, so the share printed by main is that of their sum.
        if (!f->run(&TarChunk::computeRequiredSpace, chunk) || !f->run(&TarChunk::countBytesToProcess, chunk))
            state.SkipWithError("counting failed");
    }
}

BENCHMARK(installWalk)->Name("TarChunk/install")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(countingWalks)->Name("TarChunk/spaceAndBytes")->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    const int status = bench::runMain(argc, argv, bench::Timing::Real, [](const bench::BestTimeReporter &best) {
        // The two names must match those registered with BENCHMARK above.
        bench::printShare("of the space and bytes walks in the install walk of a 200 MiB tar.gz chunk", 5,
                          best.share("TarChunk/spaceAndBytes", "TarChunk/install"));
    });
    bench::Shared<Fixture>::release();
    return status;
}
