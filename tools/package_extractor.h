#pragma once

#include <QString>
#include <QStringList>

class KeyProvider;
class QTextStream;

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

    // One line per entry written to `out`; every problem in problems(),
    // warnings (what is left out on purpose) in warnings(). False when
    // something could not be written or checked, or a selector named nothing.
    [[nodiscard]] bool extract(const QString &package, const Options &options, QTextStream &out);
    QStringList problems() const { return found; }
    QStringList warnings() const { return notes; }

private:
    struct Run;
    void extractEntry(Run &run, int entry);
    void unpackArchive(Run &run, int entry);

    KeyProvider &key;
    QStringList found;
    QStringList notes;
};
