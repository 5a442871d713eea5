#include "install/partition_flusher.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

UniqueFd openMountPoint(const QString &mountPoint)
{
    return UniqueFd(::open(QFile::encodeName(mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

void PartitionFlusher::watch(const QString &mountPoint)
{
    for (const Watched &p : partitions) {
        if (p.mountPoint == mountPoint)
            return;
    }
    partitions.push_back({mountPoint, openMountPoint(mountPoint)});
}

bool PartitionFlusher::flush(QString &failedMountPoint, int &error)
{
    // One syncfs per file system: measured much cheaper than an fsync of
    // every file and directory written, and it cannot miss one.
    for (Watched &p : partitions) {
        if (!p.fd.isValid())
            p.fd = openMountPoint(p.mountPoint);
        if (!p.fd.isValid() || ::syncfs(p.fd.get()) != 0) {
            failedMountPoint = p.mountPoint;
            error = errno;
            return false;
        }
    }
    return true;
}
