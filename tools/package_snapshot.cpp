/*
 * Reduces a package to a sorted map of comparable entries, one for each thing it installs plus one
 * for the header. read() takes the inventory's entries in package order, hashes or describes each
 * according to its kind and passes it to add(), whose key decides both sorting and replacement. A
 * tar archive is opened by readArchive(), which adds the members itself and leaves the archive's
 * own entry to read(). Problems with single entries are collected in found and do not stop the
 * run.
 */
#include "tools/package_snapshot.h"

#include "core/partition_table.h"
#include "installers/install_attributes.h"
#include "installers/tar_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "tools/entry_content.h"
#include "tools/format_names.h"
#include "tools/package_entries.h"
#include "tools/package_inventory.h"
#include "tools/tar_member_reader.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace {

// The order diff shows kinds in: the installer's.
const char *const KindOrder[] = {"header", "script", "system-file", "dir", "tar", "member", "file", "link"};

QString hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

QString condition(const ChunkRecord &c)
{
    // A negative condition reads the same as having none, so the two do not show up as a
    // difference.
    return c.hasCondition && c.condition >= 0 ? QString::number(c.condition) : QStringLiteral("none");
}

// Mode and owner on ext3, FAT attributes elsewhere.
void attributes(const ChunkRecord &c, SnapshotEntry &e)
{
    // The destination's name decides which attributes count. Outside ext3 the mode is shown only
    // as the FAT flags derived from it, and the owner is left out.
    if (!isExt3Destination(c.name)) {
        InstallAttributes a;
        a.mode = c.mode;
        const QString fat = FormatNames::fatFlags(a.fatFlags());
        e.fields.append({QStringLiteral("fat"), fat.isEmpty() ? QStringLiteral("none") : fat});
        return;
    }
    // Links get an owner but no mode. ModeUnchanged is tested before masking, which would turn it
    // into an ordinary mode. The mask keeps the permission bits: octal 100755 is shown as 0755.
    if (c.type != LINK_CHUNK)
        e.fields.append({QStringLiteral("mode"), c.mode == InstallAttributes::ModeUnchanged
                                                     ? QStringLiteral("keep")
                                                     : QStringLiteral("%1").arg(c.mode & 07777, 4, 8, QLatin1Char('0'))});
    e.fields.append({QStringLiteral("owner"), QStringLiteral("%1:%2").arg(c.uid).arg(c.gid)});
}

SnapshotEntry headerEntry(const HeaderRecord &h)
{
    SnapshotEntry e{QStringLiteral("header"), QString(), {}};
    // A package without a header still gets this entry, with no fields.
    if (!h.found)
        return e;
    const HeaderChunk::Fields &f = h.fields;
    QStringList compat;
    for (const HeaderChunk::CompatEntry &c : f.compatTable)
        compat << QStringLiteral("%1:%2").arg(c.machineId).arg(QString::fromLatin1(c.customization));
    // value() gives an empty string for a text the header lacks, so the list of fields keeps its
    // shape. Compatibility entries are joined as machine:customization pairs, such as "7:A 8:B".
    e.fields = {
        {QStringLiteral("description"), f.texts.value(0)},
        {QStringLiteral("version"), f.texts.value(1)},
        {QStringLiteral("created"), f.texts.value(2) + QLatin1Char(' ') + f.texts.value(3)},
        {QStringLiteral("text 4"), f.texts.value(4)},
        {QStringLiteral("text 5"), f.texts.value(5)},
        {QStringLiteral("type"), QString::number(f.typeCode)},
        {QStringLiteral("launcher-lib"), QStringLiteral("%1.%2").arg(f.launcherMajor).arg(f.launcherMinor)},
        {QStringLiteral("installer-lib"), QStringLiteral("%1.%2").arg(f.installerMajor).arg(f.installerMinor)},
        {QStringLiteral("board-revision"), QString::number(f.maxBoardRevision())},
        {QStringLiteral("header-flags"), QString::number(f.flags)},
        {QStringLiteral("legacy-ids"), QString::number(f.legacyIds)},
        {QStringLiteral("compat"), compat.join(QLatin1Char(' '))},
    };
    return e;
}

// UTC keeps the text independent of the machine's time zone; 0 gives 1970-01-01T00:00:00Z.
QString timeText(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate); }

} // namespace

void PackageSnapshot::add(const SnapshotEntry &entry)
{
    // The key is the kind's rank and the path, so the map's string order is the order of
    // KindOrder: a file gets "6 " and its path. An unknown kind gets rank 8 and sorts last. This
    // relies on ranks of one digit, as "10" would sort before "2".
    int rank = 0;
    while (rank < int(std::size(KindOrder)) && entry.kind != QLatin1String(KindOrder[rank]))
        ++rank;
    // insert() overwrites an equal key, which is how a later chunk of the same kind and path
    // replaces an earlier one.
    all.insert(QStringLiteral("%1 %2").arg(rank).arg(entry.path), entry);
}

void PackageSnapshot::readArchive(CompositeFile &package, const QString &path, const ChunkRecord &c, SnapshotEntry &archive)
{
    const QString directory = PackageEntries::archiveDirectory(c.name);
    // The file name is what follows the last slash. Without a slash lastIndexOf() gives -1, and
    // mid(0) takes the whole name.
    const QString base = TarChunk::baseOf(c.name.mid(c.name.lastIndexOf(QLatin1Char('/')) + 1));
    QString postTar = QStringLiteral("none");
    TarMemberReader reader(package, c.payloadOffset, c.payloadSize);
    QString error;
    TarMember m;
    if (reader.open(error)) {
        // The loop ends both when the members run out and on a failure; only the text in error
        // tells them apart afterwards. Members added before a failure stay in the snapshot.
        while (reader.next(m, error)) {
            // Skips the archive's root entry and its two lists, which are named after the archive.
            if (m.path.isEmpty() || m.path == base + QStringLiteral("_tart") || m.path == base + QStringLiteral("_md5"))
                continue;
            QString sha;
            if (m.type == TarMember::File) {
                QCryptographicHash hash(QCryptographicHash::Sha256);
                // The data is hashed block by block, so a large member is never held whole in
                // memory. If it cannot be read, the loop ends before an entry is added for it.
                if (!reader.readData([&hash](QByteArrayView block, QString &) { hash.addData(block); return true; }, error))
                    break;
                sha = hex(hash.result());
            }
            // Only a regular file of this name is treated as the script; its hash becomes a field
            // of the archive. Anything else so named is listed as a member.
            if (m.path == QLatin1String("post_tar.sh") && m.type == TarMember::File) {
                postTar = sha;
                continue;
            }
            SnapshotEntry e{QStringLiteral("member"), PackageEntries::normalized(directory + QLatin1Char('/') + m.path), {}};
            e.fields.append({QStringLiteral("type"), m.typeName()});
            if (m.type == TarMember::File) {
                e.fields.append({QStringLiteral("sha256"), sha});
                e.fields.append({QStringLiteral("size"), QString::number(m.size)});
            }
            if (m.type == TarMember::Symlink || m.type == TarMember::HardLink)
                e.fields.append({QStringLiteral("target"), m.linkTarget});
            // A symlink's own permission bits have no effect on Linux, so they are not compared. A
            // hard link shows both its target and a mode, but no content hash.
            if (m.type != TarMember::Symlink)
                e.fields.append({QStringLiteral("mode"), QStringLiteral("%1").arg(m.mode & 07777, 4, 8, QLatin1Char('0'))});
            e.fields.append({QStringLiteral("owner"), QStringLiteral("%1:%2").arg(m.uid).arg(m.gid)});
            e.fields.append({QStringLiteral("mtime"), m.hasMtime ? timeText(m.mtime) : QStringLiteral("none")});
            add(e);
        }
    }
    if (!error.isEmpty())
        found << path + QStringLiteral(": ") + c.name + QStringLiteral(": ") + error;
    // Added after a failure too, so the archive's entry has this field in every case; "none" means
    // no script was read.
    archive.fields.append({QStringLiteral("post-tar"), postTar});
}

bool PackageSnapshot::read(const QString &path)
{
    // Cleared first, so one object can read several packages in turn.
    all.clear();
    found.clear();
    PackageInventory inventory;
    CompositeFile package;
    if (!inventory.readAndOpen(path, package, found))
        return false;
    add(headerEntry(inventory.header));
    EntryContent content(package, key);
    // Must be set before the first read, since the hash is taken from content after each one.
    content.setSha256(true);
    for (const PackageEntry &pe : PackageEntries::of(inventory)) {
        const ChunkRecord &c = inventory.chunks.at(pe.chunk);
        SnapshotEntry e{pe.kindName(), pe.path, {}};
        QString error;
        switch (pe.kind) {
        case PackageEntry::Manifest:
            // This continues the for loop, not the switch, so the manifest never reaches add().
            continue;
        case PackageEntry::Script:
        case PackageEntry::SystemFile:
        case PackageEntry::File:
            if (content.read(c, {}, error)) {
                e.fields.append({QStringLiteral("sha256"), hex(content.sha256())});
                e.fields.append({QStringLiteral("size"), QString::number(content.size())});
            } else {
                found << path + QStringLiteral(": ") + pe.path + QStringLiteral(": ") + error;
                // The entry keeps a sha256 field holding this text, but gets no size, as none is
                // known.
                e.fields.append({QStringLiteral("sha256"), QStringLiteral("(cannot be decoded)")});
            }
            if (pe.kind == PackageEntry::File) {
                attributes(c, e);
                e.fields.append({QStringLiteral("date"), c.date + QLatin1Char(' ') + c.time});
            }
            break;
        case PackageEntry::Directory:
            attributes(c, e);
            break;
        case PackageEntry::Link:
            e.fields.append({QStringLiteral("target"), c.target});
            attributes(c, e);
            e.fields.append({QStringLiteral("check-target"), c.checkTarget == 1 ? QStringLiteral("yes") : QStringLiteral("no")});
            break;
        case PackageEntry::Archive:
            // The members are added before the archive itself. The map still lists the archive
            // first, because tar ranks before member.
            readArchive(package, path, c, e);
            break;
        }
        // System files get no condition field; the other kinds that reach this line do.
        if (pe.kind != PackageEntry::SystemFile)
            e.fields.append({QStringLiteral("condition"), condition(c)});
        add(e);
    }
    return true;
}
