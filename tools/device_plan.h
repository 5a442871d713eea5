#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class KeyProvider;
class PackageInventory;

// What installing a package would do to a device tree (a copy or a mount of
// the instrument's /emmc), worked out with the installer's own rules and
// space figures, without writing to the tree and without running scripts.
// Entries that depend on a condition script are judged as if it said yes;
// the free space is the most any outcome of those scripts needs.
class DevicePlan
{
public:
    struct Entry {
        enum Action { Create, Replace, Unchanged, Skipped };
        QString kind;      // "system file", "dir", "file", "tar", "member", "link"
        QString path;      // as the package names it: "/rootfs/opt/x"
        Action action = Create;
        int condition = -1; // >= 0: installed only when that condition script says so
        QString problem;    // why the installer would fail here
        QString note;       // worth knowing, fails nothing
    };
    struct Partition {
        QString name;          // "/rootfs"
        qint64 required = 0;   // the installer's figure (new minus replaced bytes)
        qint64 needed = 0;     // the free space that figure asks for
        qint64 available = -1; // as df reports it; -1: not looked at or no such directory
        bool fits = true;
    };

    explicit DevicePlan(KeyProvider &key) : key(key) {}

    // False when the plan cannot be made at all (no device directory, no
    // readable package); error() says why.
    [[nodiscard]] bool make(const QString &packagePath, const QString &deviceDir);

    // True when the installer would install the package on the device.
    bool installs() const;
    const QList<Entry> &entries() const { return planned; }
    const QList<Partition> &partitions() const { return space; }
    // Reasons that concern the package as a whole (the verifier's findings).
    const QStringList &problems() const { return packageProblems; }
    const QStringList &notes() const { return packageNotes; }
    int packageType() const { return type; }
    QString error() const { return why; }

private:
    struct Run;
    void planSystemFiles(Run &run);
    void planDirectories(Run &run);
    void planTars(Run &run);
    void planFiles(Run &run);
    void planLinks(Run &run);
    void planSpace(Run &run);
    Entry &add(Run &run, int chunk, const QString &kind, const QString &path);

    KeyProvider &key;
    QList<Entry> planned;
    QList<Partition> space;
    QStringList packageProblems;
    QStringList packageNotes;
    int type = 0;
    QString why;
};
