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

#include <QDateTime>
#include <QSet>
#include <QTextStream>

#include <algorithm>

namespace {

constexpr int FileMode = 0644;
constexpr int ProgramMode = 0755;
constexpr int DirectoryMode = 0755;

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

struct PackageExtractor::Run {
    const Options &options;
    const PackageInventory &inventory;
    const QList<PackageEntry> entries;
    CompositeFile &package;
    QTextStream &out;
    OutputTree tree;
    EntryContent content;
    QSet<QString> usedSelectors;
    QList<QPair<QString, OutputTree::Attributes>> directories; // attributes set at the end
    int written = 0;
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

    // Mode, owner and the words that list them, for a directory or a file chunk.
    OutputTree::Attributes attributesOf(const ChunkRecord &c, int defaultMode, QString &listed)
    {
        OutputTree::Attributes a;
        a.mode = defaultMode;
        if (!c.hasAttributes)
            return a;
        if (isExt3Destination(c.name)) {
            if (c.type != LINK_CHUNK && c.mode != InstallAttributes::ModeUnchanged)
                a.mode = c.mode & 07777;
            if (c.type != LINK_CHUNK)
                listed += QStringLiteral("  mode ") + (c.mode == InstallAttributes::ModeUnchanged ? QStringLiteral("keep")
                                                                                                   : octal(a.mode));
            listed += QStringLiteral("  owner %1:%2").arg(c.uid).arg(c.gid);
            ownersListed = true;
            if (options.applyOwners) {
                a.uid = c.uid;
                a.gid = c.gid;
            }
        } else {
            InstallAttributes attributes;
            attributes.mode = c.mode;
            const QString fat = FormatNames::fatFlags(attributes.fatFlags());
            listed += QStringLiteral("  fat ") + (fat.isEmpty() ? QStringLiteral("none") : fat.split(QLatin1Char(' ')).join(QLatin1Char(',')));
        }
        return a;
    }

    void line(const QString &kind, const QString &path, const QString &details, const ChunkRecord *c = nullptr)
    {
        QString text = kind.leftJustified(12) + relative(path) + details;
        if (c && c->hasCondition && c->condition >= 0)
            text += QStringLiteral("  condition %1").arg(c->condition);
        out << text << '\n';
        ++written;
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
    QString listed;
    switch (e.kind) {
    case PackageEntry::Directory: {
        const OutputTree::Attributes a = run.attributesOf(c, DirectoryMode, listed);
        if (!run.tree.makeDirectory(relative(e.path), error)) {
            found << error;
            return;
        }
        run.directories.append({relative(e.path), a});
        run.line(e.kindName(), e.path, listed, &c);
        return;
    }
    case PackageEntry::Link: {
        const OutputTree::Attributes a = run.attributesOf(c, -1, listed);
        if (!run.tree.makeSymlink(relative(e.path), c.target, OutputTree::Attributes{-1, a.uid, a.gid, -1}, error)) {
            found << error;
            return;
        }
        run.line(e.kindName(), e.path, QStringLiteral(" -> ") + c.target + listed, &c);
        return;
    }
    default:
        break;
    }
    OutputTree::Attributes a;
    if (e.kind == PackageEntry::File) {
        a = run.attributesOf(c, FileMode, listed);
        a.mtime = recordedTime(c);
    } else {
        a.mode = e.kind == PackageEntry::Script ? ProgramMode : FileMode;
    }
    OutputTree::NewFile file;
    if (!run.tree.createFile(relative(e.path), file, error)) {
        found << error;
        return;
    }
    const bool decoded = run.content.read(c, [&file](QByteArrayView block, QString &sinkError) {
        return file.write(block, sinkError);
    }, error);
    if (!decoded) {
        found << relative(e.path) + QStringLiteral(": ") + error + QStringLiteral(" (not written)");
        return;
    }
    if (!run.tree.commit(file, a, error)) {
        found << error;
        return;
    }
    run.line(e.kindName(), e.path, QStringLiteral("  %1 bytes").arg(run.content.size()) + listed, &c);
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
    TarMember m;
    while (reader.next(m, error)) {
        // The two lists are the installer's to check and delete; post_tar.sh
        // runs and goes too. None of them stays on the instrument.
        if (m.path.isEmpty() || m.path == base + QStringLiteral("_tart") || m.path == base + QStringLiteral("_md5"))
            continue;
        const bool script = m.path == QLatin1String("post_tar.sh") && m.type == TarMember::File;
        const QString path = script ? postTar : directory + QLatin1Char('/') + m.path;
        if (!wholeArchive && !run.selected(path))
            continue;
        if (m.name.startsWith(QLatin1Char('/'))) {
            found << where + m.name + QStringLiteral(": an absolute name would leave the directory: refused");
            continue;
        }
        QString listed = QStringLiteral("  mode %1").arg(octal(int(m.mode)));
        listed += QStringLiteral("  owner %1:%2").arg(m.uid).arg(m.gid);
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
            ok = run.tree.makeDirectory(relative(path), error);
            if (ok)
                run.directories.append({relative(path), a});
            break;
        case TarMember::File: {
            OutputTree::NewFile file;
            ok = run.tree.createFile(relative(path), file, error)
                && reader.readData([&file](QByteArrayView block, QString &e) { return file.write(block, e); }, error)
                && run.tree.commit(file, a, error);
            if (ok)
                listed = QStringLiteral("  %1 bytes").arg(m.size) + listed;
            break;
        }
        case TarMember::Symlink:
            ok = run.tree.makeSymlink(relative(path), m.linkTarget, OutputTree::Attributes{-1, a.uid, a.gid, a.mtime}, error);
            listed = QStringLiteral(" -> ") + m.linkTarget + QStringLiteral("  owner %1:%2").arg(m.uid).arg(m.gid);
            break;
        case TarMember::HardLink:
            ok = run.tree.makeHardLink(relative(path), relative(directory + QLatin1Char('/') + m.linkTarget), error);
            listed = QStringLiteral(" => ") + m.linkTarget;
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
        run.line(script ? QStringLiteral("script") : QStringLiteral("member"), path, listed);
    }
    if (!error.isEmpty())
        found << where + error;
}

bool PackageExtractor::extract(const QString &path, const Options &options, QTextStream &out)
{
    found.clear();
    notes.clear();
    PackageInventory inventory;
    if (!inventory.read(path)) {
        found << inventory.error;
        return false;
    }
    for (const QString &damage : inventory.damage())
        found << path + QStringLiteral(": damaged: ") + damage;
    CompositeFile package;
    package.setFileName(path);
    if (!package.open(QIODevice::ReadOnly)) {
        found << path + QStringLiteral(": cannot open the package");
        return false;
    }
    Run run{options, inventory, PackageEntries::of(inventory), package, out, OutputTree(), EntryContent(package, key),
            {}, {}, 0, false};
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
    out << "extracted " << run.written << " entries into " << options.directory << '\n';
    return found.isEmpty();
}
