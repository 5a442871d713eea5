#pragma once

#include <QString>
#include <QtGlobal>

// The nine eMMC partitions. A destination path carried by a chunk begins
// with the partition's name; EmmcRoot() + name is its mount point.
enum PartitionId : int {
    BOOT = 0,
    SERVICE = 1,
    UPDATE = 2,
    KERNEL = 3,
    ROOTFS = 4,
    TARN_SYS = 5,
    TARN_USR = 6,
    QSM_PCM = 7,
    BKP_PCM = 8,
    NO_PARTITION = 10,
};

inline constexpr int PartitionCount = 9;

// True when a component of the path is "..": a chunk must not climb out of
// the partition its prefix names.
bool hasDotDotComponent(const QString &path);
// True when a write to path, below EmmcRoot(), would land outside EmmcRoot()
// once the symbolic links already on the way are followed: an absolute link
// in a root file system points into the running system, not into the device.
bool leadsOutOfEmmc(const QString &path);
// First matching name prefix (case-sensitive, no "/" needed after it).
// A path with a ".." component belongs to no partition.
PartitionId partitionOfPath(const QString &path);
// The same for a path that may begin with EmmcRoot().
PartitionId partitionOfMountedPath(const QString &path);
// "/boot" ... "/bkp_pcm"; "" outside 0..8.
QString partitionName(int id);
// EmmcRoot() + partitionName(id); "" outside 0..8.
QString partitionMountPoint(int id);

// The process-wide tables filled by the counting phases. Ids outside 0..8
// are ignored by the setters and read as false / 0.
bool writeRequest(int id);
void setWriteRequest(int id);
qint64 requiredBytes(int id);
void addRequiredBytes(int id, qint64 bytes);
// A process performs one installation; tests start each case from clean tables.
void resetPartitionTables();

// Free bytes of the file system mounted at mountPoint, from "df -k".
[[nodiscard]] bool availableSpace(const QString &mountPoint, qint64 &bytes);
