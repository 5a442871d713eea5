#pragma once

#include "tools/build_clock.h"
#include "tools/manifest.h"

#include <QString>
#include <QStringList>

#include <functional>

class BuildDigests;
class ChunkWriter;
class KeyProvider;
class SigningIdentity;
class VolumeOutput;

// Writes the package a manifest describes: lead-in, header chunk, the
// manifest as the XML chunk, then one chunk per entry in manifest order.
class PackageBuilder
{
public:
    explicit PackageBuilder(KeyProvider &key, const BuildClock &clock = BuildClock()) : key(key), clock(clock) {}

    // volumeSize 0 writes one file; otherwise "<output>.001", "<output>.002", ...
    // Nothing is left behind on failure.
    [[nodiscard]] bool build(const Manifest &manifest, const QString &output, qint64 volumeSize);

    // An integrity chunk after the header chunk (the SHA-256 of each block
    // of the rest), signed when there is a signer; off by default. Its place
    // is kept for a table sized from lengthBound(); a longer package is
    // rewritten to put the chunk in.
    // Version 1 (one SHA-256 of the whole, for devices whose installer knows
    // no block table) is sealed after the package is written.
    void setIntegrity(bool on, const SigningIdentity *signer = nullptr, quint32 formatVersion = 2)
    {
        integrity = on;
        this->signer = signer;
        integrityVersion = formatVersion;
    }
    // Told the size of every block read from a source while building.
    void setProgress(const std::function<void(qint64)> &sourceRead) { progress = sourceRead; }
    // What a build of the manifest reads from its sources, in bytes: the
    // files, scripts and system files, and the regular files of the trees.
    static qint64 sourceBytes(const Manifest &manifest);
    // More bytes than a build of the manifest writes, known before it starts.
    static qint64 lengthBound(const Manifest &manifest);
    // In place of lengthBound() (tests force a rewrite with a small one).
    void setLengthBound(qint64 bytes) { boundOverride = bytes; }

    QStringList volumes() const { return written; }
    QString errorString() const { return error; }

private:
    bool writeEntry(const ManifestEntry &entry, ChunkWriter &writer);
    bool writeScript(const ManifestEntry &entry, ChunkWriter &writer);
    bool writeSysFile(const ManifestEntry &entry, ChunkWriter &writer);
    bool writeDir(const ManifestEntry &entry, ChunkWriter &writer);
    bool writeFile(const ManifestEntry &entry, ChunkWriter &writer);
    bool writeLink(const ManifestEntry &entry, ChunkWriter &writer);
    // The payload after the chunk's fields, and the chunk's end; the digest
    // (body offset 0) is patched in now or, for a large plain copy, later.
    bool writePayload(const ManifestEntry &entry, const QString &source, int compression, int cipher,
                      qint64 expectedSize, ChunkWriter &writer, quint64 &sourceSize);
    bool writeChunks(const Manifest &manifest, ChunkWriter &writer, VolumeOutput &out);
    bool keepPlace(const Manifest &manifest);
    bool fail(const ManifestEntry &entry, const QString &reason);
    bool fail(const QString &reason);

    KeyProvider &key;
    BuildClock clock;
    bool integrity = false;
    const SigningIdentity *signer = nullptr;
    BuildDigests *digests = nullptr; // while building
    qint64 boundOverride = -1;
    // The integrity chunk's place: where, its size, the blocks it has room for.
    qint64 placeAt = 0;
    qint64 placeSize = 0;
    qint64 placeBlocks = 0;
    bool sealAfter = false;
    quint32 integrityVersion = 2;
    std::function<void(qint64)> progress;
    QString manifestName;
    QStringList written;
    QString error;
};
