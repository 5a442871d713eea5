#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

class CompositeFile;
class KeyProvider;
struct ChunkRecord;

// One thing a package puts on the instrument (or its header), as the fields
// "diff" compares: content by SHA-256 and size, mode or FAT attributes,
// owner, dates, link targets, conditions.
struct SnapshotEntry {
    QString kind; // "header", "script", "system-file", "dir", "file", "link", "tar", "member"
    QString path; // PackageEntries' form; a tar member's path inside the archive's destination; "" for the header
    QList<QPair<QString, QString>> fields; // name, value, in a fixed order per kind
};

// What a package installs, entry by entry: what is left on the instrument,
// so a later chunk for the same path replaces an earlier one, the
// manifest and the integrity chunk (how it was built and sealed) are left
// out, and so are a tar archive's two lists (the installer deletes them).
class PackageSnapshot
{
public:
    explicit PackageSnapshot(KeyProvider &key) : key(key) {}

    // False when the package cannot be read at all. Entries whose content
    // cannot be decoded are kept, with their problem in problems().
    [[nodiscard]] bool read(const QString &path);

    // By kind and path, in the installer's order of kinds.
    const QMap<QString, SnapshotEntry> &entries() const { return all; }
    QStringList problems() const { return found; }

private:
    void add(const SnapshotEntry &entry);
    // The archive's members as entries of their own; post_tar.sh a field of the archive.
    void readArchive(CompositeFile &package, const QString &path, const ChunkRecord &chunk, SnapshotEntry &archive);

    KeyProvider &key;
    QMap<QString, SnapshotEntry> all;
    QStringList found;
};
