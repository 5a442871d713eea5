#pragma once

#include "tools/build_clock.h"
#include "tools/manifest.h"

#include <QString>

#include <functional>

class ChunkWriter;

// Writes a tar chunk: digest of the archive, the listed bytes, condition,
// archive path, and the archive itself (libarchive), whose first members
// are the listing "./<base>_tart" and the MD5 list "./<base>_md5" of the tree.
class TarChunkBuilder
{
public:
    // Member times and the listing's times come from the clock.
    explicit TarChunkBuilder(const BuildClock &clock = BuildClock()) : clock(clock) {}
    // Told the size of every block of a member's file written.
    void setProgress(const std::function<void(qint64)> &sourceRead) { progress = sourceRead; }

    [[nodiscard]] bool write(const ManifestEntry &entry, ChunkWriter &writer);
    QString errorString() const { return error; }

    // The archive file name of an entry: its own, or the source directory's
    // name with the extension of its compression.
    static QString archiveName(const ManifestEntry &entry);
    // Where the chunk says the archive lies: destination + "/" + archive name.
    static QString archivePath(const ManifestEntry &entry);

private:
    BuildClock clock;
    std::function<void(qint64)> progress;
    QString error;
};
