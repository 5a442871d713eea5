#pragma once

#include <QString>
#include <QStringList>

class KeyProvider;

// Checks a package as the installer would read it, without installing:
// header and library version, framing, and every digest. Payloads are
// decoded in memory (FLAC into a private temporary directory).
class PackageVerifier
{
public:
    explicit PackageVerifier(KeyProvider &key) : key(key) {}

    // True when the installer would accept every chunk. Each problem is one
    // line "offset <n>: <chunk type>: <reason>" (or without offset when it
    // concerns the whole package).
    [[nodiscard]] bool verify(const QString &path);

    QStringList problems() const { return found; }
    // Findings that the installer accepts (chunks it never reads, sizes it only counts).
    QStringList warnings() const { return notes; }
    int chunksChecked() const { return checked; }

private:
    KeyProvider &key;
    QStringList found;
    QStringList notes;
    int checked = 0;
};
