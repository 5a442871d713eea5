#pragma once

#include <QList>
#include <QString>

class PackageSnapshot;

// One field of an entry that differs; an added entry has every field with
// no old value, a removed one with no new value.
struct FieldChange {
    QString name;
    QString oldValue;
    QString newValue;
    bool hasOld = false;
    bool hasNew = false;
};

struct EntryDifference {
    enum Change { Added, Removed, Changed };
    Change change = Changed;
    QString kind;
    QString path;
    QList<FieldChange> fields;
    QString changeName() const; // "added", "removed", "changed"
};

namespace PackageDiff {

// Every entry added, removed or changed from `before` to `after`, in the
// snapshots' order (by kind, then path).
QList<EntryDifference> compare(const PackageSnapshot &before, const PackageSnapshot &after);

} // namespace PackageDiff
