#pragma once

#include "package/package_integrity.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class CompositeFile;
class KeyProvider;
class Keyring;
class PackageInventory;
struct ChunkRecord;

// Checks a package as the installer would read it, without installing:
// header and library version, framing, every digest, and the install rules
// (what the installer is certain to refuse or skip). Payloads are decoded in
// memory (FLAC into a private temporary directory).
class PackageVerifier
{
public:
    struct Finding {
        bool error = true;  // false: a warning, the installer accepts it
        int chunk = -1;     // index in the inventory's chunks; -1: the whole package
        QString text;       // the reason alone
        QString line;       // "offset <n>: <chunk type> <name>: <reason>" (or the reason alone)
    };

    explicit PackageVerifier(KeyProvider &key) : key(key) {}
    // With a keyring the package must be signed by it, as on a device that has one.
    void setKeyring(const Keyring *trusted) { keyring = trusted; }
    // Also take the SHA-256 of every entry's installed content (tar: of the
    // archive), for contentSha256().
    void setContentSha256(bool on) { withSha256 = on; }
    // Told the bytes read as the check goes: the whole package once for the
    // integrity chunk, then each payload.
    void setProgress(const std::function<void(qint64)> &read) { progress = read; }
    // About what verify reads of the package, for a progress total.
    static qint64 bytesToRead(const PackageInventory &inventory);

    // True when the installer would accept every chunk.
    [[nodiscard]] bool verify(const QString &path);
    // The same for a package already read; `path` opens it for the payloads.
    [[nodiscard]] bool verify(const QString &path, const PackageInventory &inventory);

    // In package order: findings about the whole package first, then by chunk.
    const QList<Finding> &findings() const { return all; }
    QStringList problems() const { return lines(true); }
    QStringList warnings() const { return lines(false); }
    int chunksChecked() const { return checked; }
    // The integrity checks passed (covered length, SHA-256, signer).
    QStringList integrity() const { return integrityLines; }
    // The integrity chunk as found and checked.
    const IntegrityReport &integrityReport() const { return report; }
    // By chunk index: the SHA-256 of what the installer writes, for the
    // entries whose content decoded and matched its MD5.
    const QHash<int, QByteArray> &contentSha256() const { return sha256s; }

private:
    struct Run;
    using PayloadChecker = void (PackageVerifier::*)(Run &, int);
    // The payload check a chunk type gets: one table by type code.
    static PayloadChecker payloadCheckOf(quint32 type);
    // A chunk whose payload a check reads.
    static bool carriesPayload(const ChunkRecord &c);

    void reset();
    void checkIntegrity(CompositeFile &package);
    void checkChunk(Run &run, int index);
    void checkStoredPayload(Run &run, int index);
    void checkFilePayload(Run &run, int index);
    void checkArchive(Run &run, int index);
    void chunkFinding(const Run &run, int index, bool error, const QString &text);
    void keepSha256(const Run &run, int index);
    QStringList lines(bool errors) const;
    void add(bool error, int chunk, const QString &prefix, const QString &text);

    KeyProvider &key;
    const Keyring *keyring = nullptr;
    bool withSha256 = false;
    std::function<void(qint64)> progress;
    IntegrityReport report;
    QHash<int, QByteArray> sha256s;
    QStringList integrityLines;
    QList<Finding> all;
    int checked = 0;
};
