/*
 * Walks a tar archive that lies inside a package, without extracting it, by letting libarchive
 * read from a byte range. open() has to succeed before next() is called, and readData() serves the
 * member that next() returned last. Each member is translated from libarchive's entry into a plain
 * record, with its path reduced to one form for comparison.
 */
#include "tools/tar_member_reader.h"

#include "installers/archive_range_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace {

QString archiveText(struct archive *a) { return QString::fromLocal8Bit(archive_error_string(a)); }

// "./pages/" becomes "pages"; "./" and "." both become empty, the form used for the root.
QString normalized(QString name)
{
    while (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return name == QLatin1String(".") ? QString() : name;
}

} // namespace

QString TarMember::typeName() const
{
    switch (type) {
    case Directory:
        return QStringLiteral("directory");
    case File:
        return QStringLiteral("file");
    case Symlink:
        return QStringLiteral("link");
    case HardLink:
        return QStringLiteral("hard link");
    case Other:
        break;
    }
    return otherTypeName;
}

void TarMemberReader::ArchiveReadFree::operator()(struct archive *a) const { archive_read_free(a); }

// The class declares range before reader, so range is destroyed later and outlives the libarchive
// handle that reads through it.
TarMemberReader::TarMemberReader(CompositeFile &package, qint64 offset, qint64 size)
    : range(std::make_unique<ArchiveRangeReader>(package, offset, size)), reader(archive_read_new())
{
}

// Defined here because the header merely declares ArchiveRangeReader, and unique_ptr needs the
// complete type to delete it.
TarMemberReader::~TarMemberReader() = default;

bool TarMemberReader::open(QString &error)
{
    if (!reader) {
        error = QStringLiteral("no archive reader");
        return false;
    }
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (!range->open(reader.get(), false)) {
        error = QStringLiteral("the archive cannot be opened: ") + archiveText(reader.get());
        return false;
    }
    return true;
}

bool TarMemberReader::next(TarMember &member, QString &error)
{
    error.clear();
    struct archive_entry *entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
        return false;
    // ARCHIVE_WARN is -20 and worse results lie below it, such as ARCHIVE_FATAL at -30; a member
    // that merely drew a warning is still returned.
    if (status < ARCHIVE_WARN) {
        error = QStringLiteral("the archive is damaged: ") + archiveText(reader.get());
        return false;
    }
    member = TarMember();
    member.name = QString::fromLocal8Bit(archive_entry_pathname(entry));
    member.path = normalized(member.name);
    member.mode = quint32(archive_entry_perm(entry));
    member.uid = archive_entry_uid(entry);
    member.gid = archive_entry_gid(entry);
    member.hasMtime = archive_entry_mtime_is_set(entry);
    member.mtime = archive_entry_mtime(entry);
    member.size = archive_entry_size(entry);
    // Comes before the type switch, because a hard link's entry can also be marked as a regular
    // file. Its target is normalized to match the path of the member it names, while a symbolic
    // link's text stays as stored.
    if (const char *hardlink = archive_entry_hardlink(entry)) {
        member.type = TarMember::HardLink;
        member.linkTarget = normalized(QString::fromLocal8Bit(hardlink));
        return true;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
        member.type = TarMember::Directory;
        break;
    case AE_IFREG:
        member.type = TarMember::File;
        break;
    case AE_IFLNK:
        member.type = TarMember::Symlink;
        member.linkTarget = QString::fromLocal8Bit(archive_entry_symlink(entry));
        break;
    case AE_IFIFO:
        member.otherTypeName = QStringLiteral("FIFO");
        break;
    case AE_IFCHR:
        member.otherTypeName = QStringLiteral("character device");
        break;
    case AE_IFBLK:
        member.otherTypeName = QStringLiteral("block device");
        break;
    case AE_IFSOCK:
        member.otherTypeName = QStringLiteral("socket");
        break;
    default:
        member.otherTypeName = QStringLiteral("member of an unknown type");
        break;
    }
    return true;
}

// A member without data never reaches the sink and counts as success. When the sink returns false,
// the error text is the sink's to set.
bool TarMemberReader::readData(const Sink &sink, QString &error)
{
    std::vector<char> buffer(static_cast<size_t>(ArchiveRangeReader::BlockSize));
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer.data(), buffer.size())) > 0) {
        if (!sink(QByteArrayView(buffer.data(), n), error))
            return false;
    }
    if (n < 0) {
        error = QStringLiteral("the data is damaged: ") + archiveText(reader.get());
        return false;
    }
    return true;
}
