/*
 * Compares two snapshots by walking their sorted entry maps side by side, as in a merge. A key
 * found in one map only goes through whole() as added or removed; a key found in both goes to
 * changedFields() and is reported only if some field differs.
 */
#include "tools/package_diff.h"

#include "tools/package_snapshot.h"

#include <QSet>

QString EntryDifference::changeName() const
{
    switch (change) {
    case Added:
        return QStringLiteral("added");
    case Removed:
        return QStringLiteral("removed");
    case Changed:
        break;
    }
    return QStringLiteral("changed");
}

namespace {

EntryDifference whole(EntryDifference::Change change, const SnapshotEntry &e)
{
    EntryDifference d{change, e.kind, e.path, {}};
    for (const auto &[name, value] : e.fields) {
        FieldChange f{name, QString(), QString(), false, false};
        if (change == EntryDifference::Added) {
            f.newValue = value;
            f.hasNew = true;
        } else {
            f.oldValue = value;
            f.hasOld = true;
        }
        d.fields.append(f);
    }
    return d;
}

// The fields that differ, in the order the entry lists them (new fields last).
QList<FieldChange> changedFields(const SnapshotEntry &a, const SnapshotEntry &b)
{
    QList<FieldChange> changes;
    QSet<QString> seen;
    const auto valueIn = [](const SnapshotEntry &e, const QString &name, bool &has) {
        for (const auto &[n, v] : e.fields) {
            if (n == name) {
                has = true;
                return v;
            }
        }
        has = false;
        return QString();
    };
    for (const SnapshotEntry *e : {&a, &b}) {
        for (const auto &field : e->fields) {
            if (seen.contains(field.first))
                continue;
            // Each name is handled once, where it first appears: mode, uid against uid, mtime is
            // examined as mode, uid, mtime.
            seen.insert(field.first);
            FieldChange f{field.first, QString(), QString(), false, false};
            f.oldValue = valueIn(a, f.name, f.hasOld);
            f.newValue = valueIn(b, f.name, f.hasNew);
            // The flags count as well: a field that is empty on one side and absent on the other
            // differs, though both values read as empty.
            if (f.hasOld != f.hasNew || f.oldValue != f.newValue)
                changes.append(f);
        }
    }
    return changes;
}

} // namespace

namespace PackageDiff {

QList<EntryDifference> compare(const PackageSnapshot &before, const PackageSnapshot &after)
{
    QList<EntryDifference> differences;
    const QMap<QString, SnapshotEntry> &a = before.entries();
    const QMap<QString, SnapshotEntry> &b = after.entries();
    auto i = a.constBegin();
    auto j = b.constBegin();
    while (i != a.constEnd() || j != b.constEnd()) {
        // The smaller key is taken first, and the end checks come first because an end iterator
        // has no key. Keys 1, 3 against 2, 3 give 1 removed, 2 added and 3 compared.
        if (j == b.constEnd() || (i != a.constEnd() && i.key() < j.key())) {
            differences.append(whole(EntryDifference::Removed, i.value()));
            ++i;
        } else if (i == a.constEnd() || j.key() < i.key()) {
            differences.append(whole(EntryDifference::Added, j.value()));
            ++j;
        } else {
            const QList<FieldChange> fields = changedFields(i.value(), j.value());
            // Kind and path are taken from the later snapshot.
            if (!fields.isEmpty())
                differences.append(EntryDifference{EntryDifference::Changed, j->kind, j->path, fields});
            ++i;
            ++j;
        }
    }
    return differences;
}

} // namespace PackageDiff
