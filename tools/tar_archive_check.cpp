/*
 * Checks that a tar archive inside a package agrees with the two text members that describe it, a
 * listing and an MD5 list. check() derives the names of the two from the archive's path, then
 * readContents() walks the archive once, hashing the regular files and keeping the text of those
 * two. Only then are checkDigests() and checkListing() run, since either text may come before the
 * members it names. Each disagreement adds a message to `found`, and the archive passes when there
 * is none.
 */
#include "tools/tar_archive_check.h"

#include "installers/archive_range_reader.h"
#include "installers/tar_chunk.h"
#include "package/composite_file.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace {

struct ArchiveReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};

// The describing members are text files; anything bigger is not one.
constexpr qint64 MaxListSize = 256 * 1048576;

// `md5` is filled for regular files only and `linkTarget` for symbolic links only, so the checks
// look at `type` before they use either.
struct Member {
    char type = '?'; // 'd', '-', 'l', or another
    QByteArray md5;
    QString linkTarget;
};

// "./a/b/" and "a/b" name the same element.
QString normalized(QString name)
{
    // Takes off one leading "./" and all trailing slashes. The archive root "./" becomes an empty
    // name, which checkListing() skips.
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

// What the archive holds, as far as the two describing members need.
struct Contents {
    QHash<QString, Member> members;
    // Directories that members lie in, whether or not the archive has entries for them.
    QSet<QString> impliedDirs;
    QByteArray listing;
    QByteArray digests;
    bool haveListing = false;
    bool haveDigests = false;
};

QString archiveText(struct archive *a) { return QString::fromLocal8Bit(archive_error_string(a)); }

// Reads a regular member's data: its MD5, and the bytes into `keep` when given.
bool readData(struct archive *reader, std::vector<char> &buffer, const QString &name, Member &member,
              QByteArray *keep, QStringList &found)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader, buffer.data(), buffer.size())) > 0) {
        // The hash takes every byte, including those that `keep` has no room for.
        hash.addData(QByteArrayView(buffer.data(), n));
        if (keep && keep->size() + n <= MaxListSize)
            keep->append(buffer.data(), n);
    }
    if (n < 0) {
        found << QStringLiteral("the data of ./%1 is damaged: %2").arg(name, archiveText(reader));
        return false;
    }
    member.md5 = hash.result();
    return true;
}

// Walks every member of the archive at [offset, offset + size).
bool readContents(CompositeFile &package, qint64 offset, qint64 size, const QString &listingName,
                  const QString &digestName, Contents &contents, QStringList &found)
{
    // Declared before the reader and so destroyed after it: freeing the reader also closes the
    // archive, which may still need the range.
    ArchiveRangeReader range(package, offset, size);
    std::unique_ptr<struct archive, ArchiveReadFree> reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (!range.open(reader.get(), false)) {
        found << QStringLiteral("the archive cannot be opened: ") + archiveText(reader.get());
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(ArchiveRangeReader::BlockSize));
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return true;
        // Warnings still come with a usable entry, so only the codes below ARCHIVE_WARN,
        // ARCHIVE_FAILED and ARCHIVE_FATAL, end the walk.
        if (status < ARCHIVE_WARN) {
            found << QStringLiteral("the archive is damaged: ") + archiveText(reader.get());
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
        QByteArray *keep = isListing ? &contents.listing : isDigests ? &contents.digests : nullptr;
        if (member.type == '-' && !readData(reader.get(), buffer, name, member, keep, found))
            return false;
        // Set only for a regular file, so a directory or link of that name still leaves the
        // listing reported as absent.
        contents.haveListing = contents.haveListing || (isListing && member.type == '-');
        contents.haveDigests = contents.haveDigests || (isDigests && member.type == '-');
        // For "a/b/c" this adds "a" and "a/b". A name that starts with a slash adds nothing,
        // because index 0 ends the loop.
        for (int slash = name.indexOf(QLatin1Char('/')); slash > 0; slash = name.indexOf(QLatin1Char('/'), slash + 1))
            contents.impliedDirs.insert(name.left(slash));
        // When a name comes twice the later member replaces the earlier one, as it would on
        // extraction.
        contents.members.insert(name, member);
    }
}

// Every line of the MD5 list against the member's data.
void checkDigests(const Contents &contents, const QString &digestName, QStringList &found)
{
    for (const QByteArray &line : contents.digests.split('\n')) {
        // The newline at the end of the list leaves an empty last piece.
        if (line.isEmpty())
            continue;
        QByteArray md5;
        QString file;
        if (!TarArchiveCheck::parseDigestLine(line, md5, file)) {
            found << QStringLiteral("./%1: malformed line: %2").arg(digestName, QString::fromLocal8Bit(line));
            continue;
        }
        // The lookup uses the normalized name, so "./a" and "a" in the list find the same member,
        // while messages show the name as the list has it. Members that the list leaves out are
        // not reported.
        const auto it = contents.members.constFind(normalized(file));
        if (it == contents.members.constEnd() || it->type != '-')
            found << QStringLiteral("./%1 lists %2, which the archive does not hold").arg(digestName, file);
        else if (it->md5 != md5)
            found << QStringLiteral("%1: MD5 mismatch against ./%2").arg(file, digestName);
    }
}

// Every element of the listing against the members.
void checkListing(const Contents &contents, const QString &listingName, QStringList &found)
{
    for (const QByteArray &raw : contents.listing.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw);
        if (line.isEmpty())
            continue;
        const QStringList fields = TarChunk::splitListingLine(line);
        // The type letter comes from field 0 and the name from field 5, so fewer than six fields
        // cannot be used. Only a whole ".." element is refused: "a/../b" is invalid, "a..b" is
        // not.
        if (fields.size() < 6 || fields.at(0).isEmpty() || fields.at(5).split(QLatin1Char('/')).contains(QLatin1String(".."))) {
            found << QStringLiteral("./%1: invalid line: %2").arg(listingName, line);
            continue;
        }
        const QString name = normalized(fields.at(5));
        const QChar type = fields.at(0).at(0);
        if (name.isEmpty())
            continue; // the archive root
        const auto it = contents.members.constFind(name);
        // An archive may hold "a/b" without an entry for "a", which extraction creates anyway, so
        // a listed "a/" counts as present.
        const bool exists = it != contents.members.constEnd() || contents.impliedDirs.contains(name);
        if (type == QLatin1Char('d') && !exists)
            found << QStringLiteral("./%1 lists the directory %2, which the archive does not hold").arg(listingName, fields.at(5));
        else if (type == QLatin1Char('-') && !exists)
            found << QStringLiteral("./%1 lists the file %2, which the archive does not hold").arg(listingName, fields.at(5));
        else if (type == QLatin1Char('l')) {
            // Links need an entry of their own with the same type; an implied directory is not
            // enough. The target is compared as text, and only when the line has exactly eight
            // fields, the last being the target.
            if (it == contents.members.constEnd() || it->type != 'l')
                found << QStringLiteral("./%1 lists the link %2, which the archive does not hold").arg(listingName, fields.at(5));
            else if (fields.size() == 8 && fields.at(7) != it->linkTarget)
                found << QStringLiteral("%1: the link points to %2, the listing says %3")
                             .arg(fields.at(5), it->linkTarget, fields.at(7));
        }
    }
}

} // namespace

// Takes a line as md5sum writes it: 32 hex digits, a space, a space or "*", then the name from
// position 34. A leading backslash marks an escaped name. On false `name` is untouched, but `md5`
// may have changed.
bool TarArchiveCheck::parseDigestLine(const QByteArray &raw, QByteArray &md5, QString &name)
{
    QByteArray line = raw;
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    if (line.size() < 34 || (line.at(32) != ' ') || (line.at(33) != ' ' && line.at(33) != '*'))
        return false;
    md5 = QByteArray::fromHex(line.left(32));
    // fromHex() skips characters that are not hex digits, so the size alone proves little: 31
    // digits and a "z" still give 16 bytes. Converting back exposes this, and toLower() lets
    // capital digits pass.
    if (md5.size() != 16 || md5.toHex() != line.left(32).toLower())
        return false;
    QByteArray file = line.mid(34);
    // With the mark, `a\\b` in the list stands for the name `a\b`; without it backslashes are kept
    // as they are.
    if (escaped)
        file.replace("\\\\", "\\");
    name = QString::fromLocal8Bit(file);
    return true;
}

bool TarArchiveCheck::check(CompositeFile &package, qint64 offset, qint64 size, const QString &archivePath)
{
    // Findings of an earlier check() must not fail this one.
    found.clear();
    const QString base = TarChunk::baseOf(archivePath.mid(archivePath.lastIndexOf(QLatin1Char('/')) + 1));
    const QString listingName = base + QStringLiteral("_tart");
    const QString digestName = base + QStringLiteral("_md5");

    if (size <= 0) {
        found << QStringLiteral("the archive is empty");
        return false;
    }
    Contents contents;
    // Stops at a damaged archive: compared with half the members, the lists would report files as
    // absent that merely were not reached.
    if (!readContents(package, offset, size, listingName, digestName, contents, found))
        return false;
    if (!contents.haveListing)
        found << QStringLiteral("the archive has no listing ./%1").arg(listingName);
    if (!contents.haveDigests)
        found << QStringLiteral("the archive has no MD5 list ./%1").arg(digestName);
    // A list that is absent is empty here and adds no findings beyond the one above.
    checkDigests(contents, digestName, found);
    checkListing(contents, listingName, found);
    return found.isEmpty();
}
