/*
 * Turns a package's chunk records into entries with a kind and a path, and supplies the path
 * helpers used to pick among them. of() first filters and names the chunks in package order, then
 * groups them by kind. selects() compares plain text, so its selector needs the form normalized()
 * gives.
 */
#include "tools/package_entries.h"

#include "package/chunk.h"
#include "phases/sys_file_chunk.h"
#include "tools/install_rules.h"
#include "tools/package_inventory.h"

#include <QSet>

#include <array>

QString PackageEntry::kindName() const
{
    // Indexed by the enum's value, so the names must stay in the order of PackageEntry::Kind.
    static const std::array<const char *, 7> names{"manifest", "script", "system-file", "dir", "file", "link", "tar"};
    return QLatin1String(names.at(size_t(kind)));
}

namespace PackageEntries {

// "/opt/data.tar" gives "/opt"; for "/data.tar" the minimum of 1 keeps the slash, giving "/"
// instead of an empty path.
QString archiveDirectory(const QString &archivePath)
{
    return archivePath.left(qMax(1, int(archivePath.lastIndexOf(QLatin1Char('/')))));
}

// "opt//./app/" becomes "/opt/app", and an empty text becomes "/". A ".." is kept like any other
// part.
QString normalized(const QString &given)
{
    QStringList parts;
    for (const QString &part : given.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part != QLatin1String("."))
            parts << part;
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

// The added slash keeps "/opt/app" from selecting "/opt/application". The root needs its own case,
// since it would otherwise look for "//".
bool selects(const QString &selector, const QString &path)
{
    return selector == QLatin1String("/") || path == selector || path.startsWith(selector + QLatin1Char('/'));
}

QList<PackageEntry> of(const PackageInventory &inventory)
{
    // The phases' order; a kind missing here is not written by the installer.
    const PackageEntry::Kind order[] = {PackageEntry::Manifest,  PackageEntry::Script, PackageEntry::SystemFile,
                                        PackageEntry::Directory, PackageEntry::Archive, PackageEntry::File,
                                        PackageEntry::Link};
    QList<PackageEntry> all;
    bool manifestSeen = false;
    QSet<quint32> systemFilesSeen;
    for (int i = 0; i < inventory.chunks.size(); ++i) {
        const ChunkRecord &c = inventory.chunks.at(i);
        if (!c.complete || !c.fieldsValid)
            continue;
        PackageEntry e;
        // Refers to the inventory, not to the returned list, so it stays valid through skipping
        // and regrouping.
        e.chunk = i;
        if (c.type == XML_CHUNK) {
            // The first usable manifest wins; a damaged one was skipped above and does not count
            // as seen.
            if (manifestSeen)
                continue;
            manifestSeen = true;
            e.kind = PackageEntry::Manifest;
            e.path = QStringLiteral("/manifest.xml");
        } else if (SysFileChunk::isSysFileType(int(c.type))) {
            if (systemFilesSeen.contains(c.type))
                continue;
            systemFilesSeen.insert(c.type);
            e.kind = PackageEntry::SystemFile;
            e.path = InstallRules::systemFileDestination(c.type);
            if (e.path.isEmpty())
                e.path = QStringLiteral("/update-system") + SysFileChunk::fileName(int(c.type));
        } else if (c.type == SCRIPT_CHUNK) {
            e.kind = PackageEntry::Script;
            e.path = QStringLiteral("/scripts/") + c.name;
        } else if (c.type == DIR_CHUNK || c.type == FILE_CHUNK || c.type == LINK_CHUNK || c.type == TAR_CHUNK) {
            e.kind = c.type == DIR_CHUNK ? PackageEntry::Directory
                : c.type == FILE_CHUNK   ? PackageEntry::File
                : c.type == LINK_CHUNK   ? PackageEntry::Link
                                         : PackageEntry::Archive;
            e.path = c.name;
        } else {
            continue;
        }
        all.append(e);
    }
    QList<PackageEntry> ordered;
    // One pass for each kind keeps package order within it: file A, directory B, file C become B,
    // A, C.
    for (const PackageEntry::Kind kind : order) {
        for (const PackageEntry &e : all) {
            if (e.kind == kind)
                ordered.append(e);
        }
    }
    return ordered;
}

} // namespace PackageEntries
