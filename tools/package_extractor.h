#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class KeyProvider;

// One entry written, with what it received or, for owners without root,
// what it would have received.
struct ExtractedEntry {
    QString kind;     // PackageEntry's kind names; "member" for a tar member, "script" for post_tar.sh
    QString path;     // in the tree, "rootfs/opt/x"
    qint64 size = -1; // content bytes; -1: no content (directory, link)
    QString mode;     // "0644", "keep"; empty when it has none of its own
    QString owner;    // "uid:gid"; empty on VFAT and for content without one
    QString fat;      // VFAT: "archive,read-only", "none"; empty on ext3
    QString target;   // a link's text, or the member a hard link names
    bool hardLink = false;
    int condition = -1;
    QString text() const; // one line of the listing
};

// Writes a package's entries into a directory in the instrument's layout
// (PackageEntries): "/rootfs/opt/x" becomes DIR/rootfs/opt/x. Payloads are
// decoded as the installer decodes them and put in place only when they
// match their digest; tar archives are checked against their own lists and
// unpacked member by member. Nothing is written outside the directory
// (OutputTree): links are written as links and never followed, names with
// ".." are refused, FIFOs and devices in an archive are not created.
class PackageExtractor
{
public:
    struct Options {
        QString directory;
        QStringList selectors;     // PackageEntries::normalized; empty: every entry
        bool keepArchives = false; // tar chunks as their archive files, not unpacked
        bool applyOwners = false;  // owners need root; otherwise they are only listed
    };

    explicit PackageExtractor(KeyProvider &key) : key(key) {}

    // Every entry written in entries(), in the order written; every problem
    // in problems(), warnings (what is left out on purpose) in warnings().
    // False when something could not be written or checked, or a selector
    // named nothing.
    [[nodiscard]] bool extract(const QString &package, const Options &options);
    const QList<ExtractedEntry> &entries() const { return done; }
    QStringList problems() const { return found; }
    QStringList warnings() const { return notes; }

private:
    struct Run;
    void extractEntry(Run &run, int entry);
    void unpackArchive(Run &run, int entry);

    KeyProvider &key;
    QList<ExtractedEntry> done;
    QStringList found;
    QStringList notes;
};
