#include "tools/package_extractor.h"

#include "core/partition_table.h"
#include "installers/install_attributes.h"
#include "installers/tar_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "tools/entry_content.h"
#include "tools/format_names.h"
#include "tools/output_tree.h"
#include "tools/package_entries.h"
#include "tools/package_inventory.h"
#include "tools/tar_archive_check.h"
#include "tools/tar_member_reader.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

constexpr int FileMode = 0644;
constexpr int ProgramMode = 0755;
constexpr int DirectoryMode = 0755;
// A tar archive's MD5 list is text; anything bigger is not one.
constexpr qsizetype MaxListSize = 16 * 1048576;

// "rootfs/opt/x" from "/rootfs/opt/x".
QString relative(const QString &path) { return path.mid(1); }

QString octal(int mode) { return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0')); }

qint64 recordedTime(const ChunkRecord &c)
{
    const QDateTime at(QDate::fromString(c.date, QStringLiteral("MM/dd/yyyy")),
                       QTime::fromString(c.time, QStringLiteral("hh:mm")));
    return at.isValid() ? at.toSecsSinceEpoch() : -1;
}

} // namespace

QString ExtractedEntry::text() const
{
    QString line = kind.leftJustified(12) + path;
    if (!target.isEmpty())
        line += (hardLink ? QStringLiteral(" => ") : QStringLiteral(" -> ")) + target;
    if (size >= 0)
        line += QStringLiteral("  %1 bytes").arg(size);
    if (!mode.isEmpty())
        line += QStringLiteral("  mode ") + mode;
    if (!owner.isEmpty())
        line += QStringLiteral("  owner ") + owner;
    if (!fat.isEmpty())
        line += QStringLiteral("  fat ") + fat;
    if (condition >= 0)
        line += QStringLiteral("  condition %1").arg(condition);
    return line;
}

struct PackageExtractor::Run {
    const Options &options;
    const PackageInventory &inventory;
    const QList<PackageEntry> entries;
    CompositeFile &package;
    QList<ExtractedEntry> &done;
    OutputTree tree;
    EntryContent content;
    QSet<QString> usedSelectors;
    QList<QPair<QString, OutputTree::Attributes>> directories; // attributes set at the end
    bool ownersListed = false;

    // Whether any selector lies at or below the directory (an archive's members).
    bool touches(const QString &directory)
    {
        bool any = options.selectors.isEmpty();
        for (const QString &s : options.selectors) {
            if (PackageEntries::selects(s, directory) || PackageEntries::selects(directory, s)) {
                usedSelectors.insert(s);
                any = true;
            }
        }
        return any;
    }

    bool selected(const QString &path)
    {
        if (options.selectors.isEmpty())
            return true;
        bool any = false;
        for (const QString &s : options.selectors) {
            if (PackageEntries::selects(s, path)) {
                usedSelectors.insert(s);
                any = true;
            }
        }
        return any;
    }

    // Mode and owner, or FAT attributes, of a directory, file or link chunk,
    // into the entry listed and the attributes applied.
    OutputTree::Attributes attributesOf(const ChunkRecord &c, int defaultMode, ExtractedEntry &listed)
    {
        OutputTree::Attributes a;
        a.mode = defaultMode;
        if (!c.hasAttributes)
            return a;
        if (isExt3Destination(c.name)) {
            if (c.type != LINK_CHUNK && c.mode != InstallAttributes::ModeUnchanged)
                a.mode = c.mode & 07777;
            if (c.type != LINK_CHUNK)
                listed.mode = c.mode == InstallAttributes::ModeUnchanged ? QStringLiteral("keep") : octal(a.mode);
            listed.owner = QStringLiteral("%1:%2").arg(c.uid).arg(c.gid);
            ownersListed = true;
            if (options.applyOwners) {
                a.uid = c.uid;
                a.gid = c.gid;
            }
        } else {
            InstallAttributes attributes;
            attributes.mode = c.mode;
            const QString fat = FormatNames::fatFlags(attributes.fatFlags());
            listed.fat = fat.isEmpty() ? QStringLiteral("none") : fat.split(QLatin1Char(' ')).join(QLatin1Char(','));
        }
        return a;
    }

    static ExtractedEntry entryOf(const QString &kind, const QString &path, const ChunkRecord *c = nullptr)
    {
        ExtractedEntry e;
        e.kind = kind;
        e.path = relative(path);
        if (c && c->hasCondition)
            e.condition = c->condition;
        return e;
    }
};

void PackageExtractor::extractEntry(Run &run, int index)
{
    const PackageEntry &e = run.entries.at(index);
    const ChunkRecord &c = run.inventory.chunks.at(e.chunk);
    if (e.kind == PackageEntry::Archive && !run.options.keepArchives) {
        unpackArchive(run, index);
        return;
    }
    if (!run.selected(e.path))
        return;
    QString error;
    ExtractedEntry listed = Run::entryOf(e.kindName(), e.path, &c);
    switch (e.kind) {
    case PackageEntry::Directory: {
        const OutputTree::Attributes a = run.attributesOf(c, DirectoryMode, listed);
        if (!run.tree.makeDirectory(listed.path, error)) {
            found << error;
            return;
        }
        run.directories.append({listed.path, a});
        run.done.append(listed);
        return;
    }
    case PackageEntry::Link: {
        const OutputTree::Attributes a = run.attributesOf(c, -1, listed);
        if (!run.tree.makeSymlink(listed.path, c.target, OutputTree::Attributes{-1, a.uid, a.gid, -1}, error)) {
            found << error;
            return;
        }
        listed.target = c.target;
        run.done.append(listed);
        return;
    }
    default:
        break;
    }
    if (e.kind == PackageEntry::Archive) {
        // Kept whole, but only an archive the installer would take.
        TarArchiveCheck check;
        if (!check.check(run.package, c.payloadOffset, c.payloadSize, c.name)) {
            for (const QString &problem : check.problems())
                found << listed.path + QStringLiteral(": ") + problem + QStringLiteral(" (not written)");
            return;
        }
    }
    OutputTree::Attributes a;
    if (e.kind == PackageEntry::File) {
        a = run.attributesOf(c, FileMode, listed);
        a.mtime = recordedTime(c);
    } else {
        a.mode = e.kind == PackageEntry::Script ? ProgramMode : FileMode;
    }
    OutputTree::NewFile file;
    if (!run.tree.createFile(listed.path, file, error)) {
        found << error;
        return;
    }
    const bool decoded = run.content.read(c, [&file](QByteArrayView block, QString &sinkError) {
        return file.write(block, sinkError);
    }, error);
    if (!decoded) {
        found << listed.path + QStringLiteral(": ") + error + QStringLiteral(" (not written)");
        return;
    }
    if (!run.tree.commit(file, a, error)) {
        found << error;
        return;
    }
    listed.size = qint64(run.content.size());
    run.done.append(listed);
}

// The archive is checked whole first, as the installer checks it after
// extracting, so that nothing of an archive it would refuse lands in the tree.
void PackageExtractor::unpackArchive(Run &run, int index)
{
    const PackageEntry &e = run.entries.at(index);
    const ChunkRecord &c = run.inventory.chunks.at(e.chunk);
    const QString directory = PackageEntries::archiveDirectory(c.name);
    const bool wholeArchive = run.selected(e.path);
    const QString where = relative(e.path) + QStringLiteral(": ");
    TarArchiveCheck check;
    if (!check.check(run.package, c.payloadOffset, c.payloadSize, c.name)) {
        if (wholeArchive || run.touches(directory)) {
            for (const QString &problem : check.problems())
                found << where + problem + QStringLiteral(" (not unpacked)");
        }
        return;
    }
    const QString base = TarChunk::baseOf(c.name.mid(c.name.lastIndexOf(QLatin1Char('/')) + 1));
    const QString postTar = QStringLiteral("/scripts/post-tar") + directory + QStringLiteral("/post_tar.sh");
    TarMemberReader reader(run.package, c.payloadOffset, c.payloadSize);
    QString error;
    if (!reader.open(error)) {
        found << where + error;
        return;
    }
    const QString digestName = base + QStringLiteral("_md5");
    QByteArray digestList;
    QHash<QString, QByteArray> writtenMd5;
    TarMember m;
    while (reader.next(m, error)) {
        // The two lists are the installer's to check and delete; post_tar.sh
        // runs and goes too. None of them stays on the instrument.
        if (m.path == digestName && m.type == TarMember::File) {
            if (!reader.readData([&digestList, &digestName](QByteArrayView block, QString &tooLong) {
                    digestList.append(block);
                    tooLong = QStringLiteral("./%1 is too long for an MD5 list").arg(digestName);
                    return digestList.size() <= MaxListSize;
                }, error))
                break;
            continue;
        }
        if (m.path.isEmpty() || m.path == base + QStringLiteral("_tart") || m.path == digestName)
            continue;
        const bool script = m.path == QLatin1String("post_tar.sh") && m.type == TarMember::File;
        const QString path = script ? postTar : directory + QLatin1Char('/') + m.path;
        if (!wholeArchive && !run.selected(path))
            continue;
        if (m.name.startsWith(QLatin1Char('/'))) {
            found << where + m.name + QStringLiteral(": an absolute name would leave the directory: refused");
            continue;
        }
        ExtractedEntry listed = Run::entryOf(script ? QStringLiteral("script") : QStringLiteral("member"), path, &c);
        listed.mode = octal(int(m.mode));
        listed.owner = QStringLiteral("%1:%2").arg(m.uid).arg(m.gid);
        run.ownersListed = true;
        OutputTree::Attributes a;
        a.mode = int(m.mode & 07777);
        a.mtime = m.hasMtime ? m.mtime : -1;
        if (run.options.applyOwners) {
            a.uid = m.uid;
            a.gid = m.gid;
        }
        bool ok = true;
        switch (m.type) {
        case TarMember::Directory:
            ok = run.tree.makeDirectory(listed.path, error);
            if (ok)
                run.directories.append({listed.path, a});
            break;
        case TarMember::File: {
            OutputTree::NewFile file;
            QCryptographicHash md5(QCryptographicHash::Md5);
            ok = run.tree.createFile(listed.path, file, error)
                && reader.readData([&file, &md5](QByteArrayView block, QString &e) {
                       md5.addData(block);
                       return file.write(block, e);
                   }, error)
                && run.tree.commit(file, a, error);
            listed.size = m.size;
            writtenMd5.insert(m.path, md5.result());
            break;
        }
        case TarMember::Symlink:
            ok = run.tree.makeSymlink(listed.path, m.linkTarget, OutputTree::Attributes{-1, a.uid, a.gid, a.mtime}, error);
            listed.target = m.linkTarget;
            listed.mode.clear();
            break;
        case TarMember::HardLink:
            ok = run.tree.makeHardLink(listed.path, relative(directory + QLatin1Char('/') + m.linkTarget), error);
            listed.target = m.linkTarget;
            listed.hardLink = true;
            break;
        case TarMember::Other:
            notes << where + m.path + QStringLiteral(": ") + m.typeName() + QStringLiteral(" in the archive: not created");
            continue;
        }
        if (!ok) {
            // The tree names the path it refused; a read names nothing.
            found << where + (error.startsWith(relative(directory)) ? error : m.path + QStringLiteral(": ") + error);
            continue;
        }
        run.done.append(listed);
    }
    if (!error.isEmpty())
        found << where + error;
    // What was written against the list read in the same pass: the check
    // before it read the package once already, and the medium may have
    // changed since.
    for (const QByteArray &line : digestList.split('\n')) {
        QByteArray md5;
        QString name;
        if (!TarArchiveCheck::parseDigestLine(line, md5, name))
            continue;
        name = QDir::cleanPath(name);
        const auto it = writtenMd5.constFind(name);
        if (it != writtenMd5.constEnd() && *it != md5)
            found << where + name + QStringLiteral(": MD5 mismatch against ./%1: the package changed while it was read")
                                        .arg(digestName);
    }
}

bool PackageExtractor::extract(const QString &path, const Options &options)
{
    done.clear();
    found.clear();
    notes.clear();
    PackageInventory inventory;
    CompositeFile package;
    if (!inventory.readAndOpen(path, package, found))
        return false;
    Run run{options, inventory, PackageEntries::of(inventory), package, done, OutputTree(), EntryContent(package, key),
            {}, {}, false};
    QString error;
    if (!run.tree.open(options.directory, error)) {
        found << error;
        return false;
    }
    for (int i = 0; i < run.entries.size(); ++i)
        extractEntry(run, i);
    // Deepest first, so that a directory made read-only still took its contents.
    std::stable_sort(run.directories.begin(), run.directories.end(),
                     [](const auto &a, const auto &b) { return a.first.count(QLatin1Char('/')) > b.first.count(QLatin1Char('/')); });
    for (const auto &[directory, attributes] : run.directories) {
        if (!run.tree.setDirectoryAttributes(directory, attributes, error))
            found << error;
    }
    for (const QString &selector : options.selectors) {
        if (!run.usedSelectors.contains(selector))
            found << selector + QStringLiteral(": no such entry in the package");
    }
    if (run.ownersListed && !options.applyOwners)
        notes << QStringLiteral("owners are listed, not applied: that needs root");
    return found.isEmpty();
}
