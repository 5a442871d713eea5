#pragma once

#include "core/unique_fd.h"

#include <QString>

// Reads and patches a package stream that a VolumeOutput is writing, through
// descriptors of its own (so another thread may use it): a stream offset is
// mapped to its volume, which is opened when first needed.
class VolumeFiles
{
public:
    VolumeFiles(const QString &basePath, qint64 volumeSize) : basePath(basePath), volumeSize(volumeSize) {}

    // Exactly `size` bytes or false (errno tells why; 0 at the end of a volume).
    [[nodiscard]] bool readAt(qint64 offset, char *data, qint64 size);
    [[nodiscard]] bool writeAt(qint64 offset, const char *data, qint64 size);

private:
    // Calls transfer(fd, data, n, offsetInVolume) for each volume's share.
    template <typename Byte, typename Transfer>
    bool eachVolume(qint64 offset, Byte *data, qint64 size, Transfer transfer);

    const QString basePath;
    const qint64 volumeSize;
    UniqueFd fd{-1};
    int open = 0; // the volume number fd belongs to
};
