/*
 * Turns a source directory into one chunk of a package: a few leading fields, then a tar archive
 * that libarchive produces and a callback feeds straight into the chunk writer. The tree is
 * scanned and hashed in a first pass, because the listing and the MD5 list stand ahead of the
 * files they describe. A second pass reads the files again and stops the build if one no longer
 * matches. The archive's own digest is known only at the end, so it is patched into the start of
 * the chunk body afterwards.
 */
#include "tools/tar_chunk_builder.h"

#include "core/unique_fd.h"
#include "installers/tar_chunk.h"
#include "package/chunk.h"
#include "tools/chunk_writer.h"
#include "tools/tar_tree.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct ArchiveWriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(struct archive_entry *e) const { archive_entry_free(e); }
};
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteFree>;
using Entry = std::unique_ptr<struct archive_entry, EntryFree>;

constexpr int ReadSize = 1048576;

// Where libarchive's output goes: the chunk body, hashed on the way.
struct ArchiveSink {
    ChunkWriter *writer = nullptr;
    QCryptographicHash hash{QCryptographicHash::Md5};
    // Set when the chunk writer refused the bytes, so that write() can tell this from an error of
    // libarchive's own.
    bool failed = false;
};

// Gets libarchive's output after any compression, so the digest covers the bytes as they lie in
// the chunk. Returning the full length says that nothing is left to offer again; -1 makes the
// running archive call fail.
la_ssize_t writeCallback(struct archive *, void *data, const void *buffer, size_t length)
{
    auto *sink = static_cast<ArchiveSink *>(data);
    const char *bytes = static_cast<const char *>(buffer);
    sink->hash.addData(QByteArrayView(bytes, qsizetype(length)));
    if (!sink->writer->write(bytes, qint64(length))) {
        sink->failed = true;
        return -1;
    }
    return la_ssize_t(length);
}

QString archiveError(struct archive *a)
{
    // libarchive returns null when no error text was set, as can happen after the bare -1 of
    // writeCallback().
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown libarchive error");
}

// A describing member: a small text file owned by root, made now.
bool writeTextMember(struct archive *a, const QString &name, const QByteArray &content, qint64 now, QString &error)
{
    Entry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), QFile::encodeName(name).constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_copy_uname(entry.get(), "root");
    archive_entry_copy_gname(entry.get(), "root");
    archive_entry_set_mtime(entry.get(), time_t(now), 0);
    // The size is part of the header, so it must be set before archive_write_header(). Empty
    // content, such as the MD5 list of a tree without regular files, passes too: 0 bytes written
    // equals size 0.
    archive_entry_set_size(entry.get(), la_int64_t(content.size()));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK
        || archive_write_data(a, content.constData(), size_t(content.size())) != la_ssize_t(content.size())) {
        error = name + QStringLiteral(": ") + archiveError(a);
        return false;
    }
    return true;
}

bool writeFileData(struct archive *a, const TarTree::Element &element, char *buffer,
                   const std::function<void(qint64)> &progress, QString &error)
{
    UniqueFd fd(::open(QFile::encodeName(element.sourcePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.isValid()) {
        error = element.sourcePath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 total = 0;
    ssize_t n = 0;
    bool ok = true;
    // The second test sends a read interrupted by a signal round again; another negative n ends
    // the loop and is caught below. Once ok is false, no further read is tried.
    while (ok && ((n = ::read(fd.get(), buffer, ReadSize)) > 0 || (n < 0 && errno == EINTR))) {
        if (n <= 0)
            continue;
        hash.addData(QByteArrayView(buffer, n));
        total += n;
        ok = archive_write_data(a, buffer, size_t(n)) == n;
        if (progress)
            progress(n);
    }
    fd.reset();
    if (!ok) {
        error = element.sourcePath + QStringLiteral(": ") + archiveError(a);
        return false;
    }
    // The lists at the front of the archive were made from the first reading.
    if (n < 0 || total != qint64(element.info.st_size) || hash.result() != element.md5) {
        // A file scanned at 100 bytes that now ends at 90 lands here, as does one of equal size
        // with other content.
        error = element.sourcePath + QStringLiteral(": the file changed while the package was built");
        return false;
    }
    return true;
}

bool writeElement(struct archive *a, const TarTree::Element &element, const BuildClock &clock, char *buffer,
                  const std::function<void(qint64)> &progress, QString &error)
{
    Entry entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &element.info);
    if (clock.isReproducible()) {
        // Only the modification time, clamped: access and change times are the build machine's.
        archive_entry_set_mtime(entry.get(), time_t(clock.clamp(qint64(element.info.st_mtime))), 0);
        archive_entry_unset_atime(entry.get());
        archive_entry_unset_ctime(entry.get());
        archive_entry_unset_birthtime(entry.get());
    }
    archive_entry_copy_pathname(entry.get(), QFile::encodeName(element.name).constData());
    archive_entry_set_nlink(entry.get(), 1); // every file carries its own data
    if (!element.user.isEmpty())
        archive_entry_copy_uname(entry.get(), QFile::encodeName(element.user).constData());
    if (!element.group.isEmpty())
        archive_entry_copy_gname(entry.get(), QFile::encodeName(element.group).constData());
    if (S_ISLNK(element.info.st_mode))
        archive_entry_copy_symlink(entry.get(), QFile::encodeName(element.linkTarget).constData());
    // A directory's stat size may be 4096 and a link's is the length of its target, but no data
    // follows their headers, so the header must say 0.
    if (!S_ISREG(element.info.st_mode))
        archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        error = element.sourcePath + QStringLiteral(": ") + archiveError(a);
        return false;
    }
    return !S_ISREG(element.info.st_mode) || writeFileData(a, element, buffer, progress, error);
}

// Id 0 without a name becomes "root"; id 1000 without a name stays empty, which leaves the name
// out of the header and puts the number into the listing.
QString ownerName(const QString &given, quint16 id)
{
    return given.isEmpty() && id == 0 ? QStringLiteral("root") : given;
}

} // namespace

QString TarChunkBuilder::archiveName(const ManifestEntry &entry)
{
    if (!entry.target.isEmpty())
        return entry.target;
    // The compression value is the index, so the table must follow the enumeration's order: source
    // "/srv/pages" with value 1 gives "pages.tar.gz".
    static const char *const extensions[] = {".tar", ".tar.gz", ".tar.bz2"};
    return QFileInfo(entry.source).fileName() + QLatin1String(extensions[entry.tarCompression]);
}

QString TarChunkBuilder::archivePath(const ManifestEntry &entry)
{
    // The destination "/" is dropped, which gives "/pages.tar" and not "//pages.tar".
    return (entry.destination == QLatin1String("/") ? QString() : entry.destination) + QLatin1Char('/')
        + archiveName(entry);
}

bool TarChunkBuilder::write(const ManifestEntry &entry, ChunkWriter &writer)
{
    error.clear();
    const QString name = archiveName(entry);
    const QString base = TarChunk::baseOf(name);
    const QString archivePath = TarChunkBuilder::archivePath(entry);

    TarTree tree;
    // Owners are replaced after the scan, which fills them in, and before listing() is called, so
    // that the listing and the member headers agree.
    if (!tree.scan(entry.source, entry.postTar) || !tree.hashFiles()) {
        error = tree.errorString();
        return false;
    }
    // Names are what libarchive looks up first when it extracts as root.
    if (!entry.preserveOwners)
        tree.setOwners(entry.uid, entry.gid, ownerName(entry.user, entry.uid), ownerName(entry.group, entry.gid));
    const QString listingName = QStringLiteral("./") + base + QStringLiteral("_tart");
    const QString digestName = QStringLiteral("./") + base + QStringLiteral("_md5");
    for (const TarTree::Element &e : tree.elements()) {
        if (e.name == listingName || e.name == digestName) {
            error = e.sourcePath + QStringLiteral(": the name is taken by the archive's own ") + e.name.mid(2);
            return false;
        }
    }

    // The field has 32 bits, so larger trees are capped: 5000000000 bytes are recorded as
    // 4294967295.
    const quint32 listed = quint32(qMin<quint64>(tree.regularBytes(), std::numeric_limits<quint32>::max()));
    // The digest leads the body because patch() fills it in at position 0 below. When the writer
    // fails here, errorString() stays empty and the reason lies with the writer.
    if (!writer.begin(TAR_CHUNK)
        || !writer.write(BodyBuilder().digest(QByteArray()).u32(listed).i16(entry.condition).cstring(archivePath)))
        return false;

    ArchiveWriter archive(archive_write_new());
    ArchiveSink sink;
    sink.writer = &writer;
    int filter = ARCHIVE_OK;
    if (entry.tarCompression == ManifestEntry::TarGzip)
        filter = archive_write_add_filter_gzip(archive.get());
    else if (entry.tarCompression == ManifestEntry::TarBzip2)
        filter = archive_write_add_filter_bzip2(archive.get());
    // gzip's header would carry the time of the build.
    if (filter == ARCHIVE_OK && entry.tarCompression == ManifestEntry::TarGzip && clock.isReproducible())
        filter = archive_write_set_filter_option(archive.get(), "gzip", "timestamp", nullptr);
    // A last-block size of 1 keeps libarchive from padding the output to its usual block size.
    // Every result but ARCHIVE_OK ends the build, including the warning libarchive gives when it
    // would need an external compression program.
    if (!archive || filter != ARCHIVE_OK || archive_write_set_format_pax_restricted(archive.get()) != ARCHIVE_OK
        || archive_write_set_bytes_in_last_block(archive.get(), 1) != ARCHIVE_OK
        || archive_write_open(archive.get(), &sink, nullptr, writeCallback, nullptr) != ARCHIVE_OK) {
        error = name + QStringLiteral(": ") + (archive ? archiveError(archive.get()) : QStringLiteral("out of memory"));
        return false;
    }

    std::unique_ptr<char[]> buffer(new char[ReadSize]);
    bool ok = writeTextMember(archive.get(), listingName, tree.listing(clock), clock.now(), error)
        && writeTextMember(archive.get(), digestName, tree.md5List(), clock.now(), error);
    for (int i = 0; ok && i < tree.elements().size(); ++i)
        ok = writeElement(archive.get(), tree.elements().at(i), clock, buffer.get(), progress, error);
    // Closing writes the end of the archive and flushes the compressor, still through
    // writeCallback(), so the digest is complete only after it.
    if (ok && archive_write_close(archive.get()) != ARCHIVE_OK) {
        error = name + QStringLiteral(": ") + archiveError(archive.get());
        ok = false;
    }
    if (!ok || sink.failed) {
        if (sink.failed)
            error.clear(); // the writer has the reason
        return false;
    }
    return writer.patch(0, sink.hash.result()) && writer.end();
}
