#pragma once

#include <QList>
#include <QString>

class PackageInventory;

// The entries of a package by where they land, in the layout "extract"
// writes and "cat" and "diff" name them: a chunk's destination as the
// instrument sees it below /emmc ("/rootfs/opt/x"), system files under their
// partition ("/boot/MLO"), the update system's own files, which this
// installer never writes, under "/update-system", scripts under "/scripts"
// and the manifest as "/manifest.xml".
struct PackageEntry {
    enum Kind { Manifest, Script, SystemFile, Directory, File, Link, Archive };
    Kind kind = File;
    int chunk = -1; // index in the inventory's chunks
    QString path;
    QString kindName() const; // "manifest", "script", "system-file", "dir", "file", "link", "tar"
};

namespace PackageEntries {

// Whole chunks only, in the installer's order: scripts and system files
// first (the first of each system-file kind: the only one installed), then
// directories, tar archives, files and links, each in package order.
QList<PackageEntry> of(const PackageInventory &inventory);

// The directory a tar chunk is extracted into, from its archive path.
QString archiveDirectory(const QString &archivePath);

// A path as given on the command line, in the form of PackageEntry::path:
// one leading "/", no "." components, no trailing "/".
QString normalized(const QString &given);

// Whether `selector` (normalized) names `path` or a directory above it.
bool selects(const QString &selector, const QString &path);

} // namespace PackageEntries
