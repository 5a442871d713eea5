#include "tools/tar_archive_check.h"

#include "installers/tar_chunk.h"
#include "package/composite_file.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

struct ArchiveReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};

constexpr qint64 BlockSize = 1048576;
// The describing members are text files; anything bigger is not one.
constexpr qint64 MaxListSize = 256 * 1048576;

// The archive's byte range, read as the installer's reader does: in 1 MiB
// blocks that never pass the end of the range.
struct Range {
    CompositeFile *package = nullptr;
    qint64 next = 0;
    qint64 end = 0;
    std::unique_ptr<char[]> buffer{new char[BlockSize]};
};

la_ssize_t readCallback(struct archive *a, void *data, const void **block)
{
    auto *range = static_cast<Range *>(data);
    const qint64 n = qMin(BlockSize, range->end - range->next);
    *block = range->buffer.get();
    if (n <= 0)
        return 0;
    if (!range->package->seek(range->next) || range->package->read(range->buffer.get(), n) != n) {
        archive_set_error(a, EIO, "the package ends inside the archive");
        return -1;
    }
    range->next += n;
    return la_ssize_t(n);
}

struct Member {
    char type = '?'; // 'd', '-', 'l', or another
    QByteArray md5;
    QString linkTarget;
};

// "./a/b/" and "a/b" name the same element.
QString normalized(QString name)
{
    if (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return name;
}

char typeOf(mode_t type)
{
    switch (type) {
    case AE_IFDIR:
        return 'd';
    case AE_IFREG:
        return '-';
    case AE_IFLNK:
        return 'l';
    default:
        return '?';
    }
}

// One line of an md5sum list; false when it has not the form md5sum writes.
bool parseDigestLine(const QByteArray &raw, QByteArray &md5, QString &name)
{
    QByteArray line = raw;
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    if (line.size() < 34 || (line.at(32) != ' ') || (line.at(33) != ' ' && line.at(33) != '*'))
        return false;
    md5 = QByteArray::fromHex(line.left(32));
    if (md5.size() != 16 || md5.toHex() != line.left(32).toLower())
        return false;
    QByteArray file = line.mid(34);
    if (escaped)
        file.replace("\\\\", "\\");
    name = QString::fromLocal8Bit(file);
    return true;
}

} // namespace

bool TarArchiveCheck::check(CompositeFile &package, qint64 offset, qint64 size, const QString &archivePath)
{
    found.clear();
    const QString base = TarChunk::baseOf(archivePath.mid(archivePath.lastIndexOf(QLatin1Char('/')) + 1));
    const QString listingName = base + QStringLiteral("_tart");
    const QString digestName = base + QStringLiteral("_md5");

    if (size <= 0) {
        found << QStringLiteral("the archive is empty");
        return false;
    }
    std::unique_ptr<struct archive, ArchiveReadFree> reader(archive_read_new());
    Range range;
    range.package = &package;
    range.next = offset;
    range.end = offset + size;
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open(reader.get(), &range, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
        found << QStringLiteral("the archive cannot be opened: ") + QString::fromLocal8Bit(archive_error_string(reader.get()));
        return false;
    }

    QHash<QString, Member> members;
    QSet<QString> impliedDirs;
    QByteArray listing;
    QByteArray digests;
    bool haveListing = false;
    bool haveDigests = false;
    std::unique_ptr<char[]> buffer(new char[BlockSize]);
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN) {
            found << QStringLiteral("the archive is damaged: ") + QString::fromLocal8Bit(archive_error_string(reader.get()));
            return false;
        }
        const QString raw = QString::fromLocal8Bit(archive_entry_pathname(entry));
        const QString name = normalized(raw);
        Member member;
        member.type = typeOf(archive_entry_filetype(entry));
        if (member.type == 'l')
            member.linkTarget = QString::fromLocal8Bit(archive_entry_symlink(entry));
        // The installer selects the two by these exact member names.
        const bool isListing = raw == QStringLiteral("./") + listingName;
        const bool isDigests = raw == QStringLiteral("./") + digestName;
        QByteArray *keep = isListing ? &listing : isDigests ? &digests : nullptr;
        if (member.type == '-') {
            QCryptographicHash hash(QCryptographicHash::Md5);
            la_ssize_t n = 0;
            while ((n = archive_read_data(reader.get(), buffer.get(), size_t(BlockSize))) > 0) {
                hash.addData(QByteArrayView(buffer.get(), n));
                if (keep && keep->size() + n <= MaxListSize)
                    keep->append(buffer.get(), n);
            }
            if (n < 0) {
                found << QStringLiteral("the data of ./%1 is damaged: %2")
                             .arg(name, QString::fromLocal8Bit(archive_error_string(reader.get())));
                return false;
            }
            member.md5 = hash.result();
        }
        haveListing = haveListing || (isListing && member.type == '-');
        haveDigests = haveDigests || (isDigests && member.type == '-');
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            impliedDirs.insert(name.left(slash));
        members.insert(name, member);
    }

    if (!haveListing)
        found << QStringLiteral("the archive has no listing ./%1").arg(listingName);
    if (!haveDigests)
        found << QStringLiteral("the archive has no MD5 list ./%1").arg(digestName);

    for (const QByteArray &line : digests.split('\n')) {
        if (line.isEmpty())
            continue;
        QByteArray md5;
        QString file;
        if (!parseDigestLine(line, md5, file)) {
            found << QStringLiteral("./%1: malformed line: %2").arg(digestName, QString::fromLocal8Bit(line));
            continue;
        }
        const auto it = members.constFind(normalized(file));
        if (it == members.constEnd() || it->type != '-')
            found << QStringLiteral("./%1 lists %2, which the archive does not hold").arg(digestName, file);
        else if (it->md5 != md5)
            found << QStringLiteral("%1: MD5 mismatch against ./%2").arg(file, digestName);
    }

    for (const QByteArray &raw : listing.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw);
        if (line.isEmpty())
            continue;
        const QStringList fields = TarChunk::splitListingLine(line);
        if (fields.size() < 6 || fields.at(0).isEmpty() || fields.at(5).split(QLatin1Char('/')).contains(QLatin1String(".."))) {
            found << QStringLiteral("./%1: invalid line: %2").arg(listingName, line);
            continue;
        }
        const QString name = normalized(fields.at(5));
        const QChar type = fields.at(0).at(0);
        if (name.isEmpty())
            continue; // the archive root
        const auto it = members.constFind(name);
        const bool exists = it != members.constEnd() || impliedDirs.contains(name);
        if (type == QLatin1Char('d') && !exists)
            found << QStringLiteral("./%1 lists the directory %2, which the archive does not hold").arg(listingName, fields.at(5));
        else if (type == QLatin1Char('-') && !exists)
            found << QStringLiteral("./%1 lists the file %2, which the archive does not hold").arg(listingName, fields.at(5));
        else if (type == QLatin1Char('l')) {
            if (it == members.constEnd() || it->type != 'l')
                found << QStringLiteral("./%1 lists the link %2, which the archive does not hold").arg(listingName, fields.at(5));
            else if (fields.size() == 8 && fields.at(7) != it->linkTarget)
                found << QStringLiteral("%1: the link points to %2, the listing says %3")
                             .arg(fields.at(5), it->linkTarget, fields.at(7));
        }
    }
    return found.isEmpty();
}
