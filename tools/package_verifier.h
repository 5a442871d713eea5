#pragma once

#include <QString>
#include <QStringList>

class CompositeFile;
class KeyProvider;
class Keyring;

// Checks a package as the installer would read it, without installing:
// header and library version, framing, and every digest. Payloads are
// decoded in memory (FLAC into a private temporary directory).
class PackageVerifier
{
public:
    explicit PackageVerifier(KeyProvider &key) : key(key) {}
    // With a keyring the package must be signed by it, as on a device that has one.
    void setKeyring(const Keyring *trusted) { keyring = trusted; }

    // True when the installer would accept every chunk. Each problem is one
    // line "offset <n>: <chunk type>: <reason>" (or without offset when it
    // concerns the whole package).
    [[nodiscard]] bool verify(const QString &path);

    QStringList problems() const { return found; }
    // Findings that the installer accepts (chunks it never reads, sizes it only counts).
    QStringList warnings() const { return notes; }
    int chunksChecked() const { return checked; }
    // The integrity checks passed (covered length, SHA-256, signer).
    QStringList integrity() const { return integrityLines; }

private:
    void checkIntegrity(CompositeFile &package);

    KeyProvider &key;
    const Keyring *keyring = nullptr;
    QStringList integrityLines;
    QStringList found;
    QStringList notes;
    int checked = 0;
};
