#pragma once

#include "core/unique_fd.h"

#include <QString>

#include <vector>

// Forces what an update wrote on its partitions to the device, so that a
// power cut after the flush loses none of it. A partition is watched from
// the moment it is mounted for writing: syncfs then also reports write-back
// errors that happened before the flush.
class PartitionFlusher
{
public:
    // Opens the mount point; if that fails, flush() tries again.
    void watch(const QString &mountPoint);
    // syncfs on each watched partition, in watch order. At the first failure
    // returns false with its mount point and errno.
    [[nodiscard]] bool flush(QString &failedMountPoint, int &error);

private:
    struct Watched {
        QString mountPoint;
        UniqueFd fd;
    };
    std::vector<Watched> partitions;
};
