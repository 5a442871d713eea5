#pragma once

#include <QHash>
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

// The file system a partition holds: the root file system is ext3 (owners,
// modes, links), every other partition VFAT (FAT attribute flags).
enum FileSystemKind : int { EXT3_FS, VFAT_FS };
FileSystemKind fileSystemOf(int id);
// The file system a destination path lands on, by its partition prefix
// (".." components do not change the answer).
FileSystemKind fileSystemOfPath(const QString &path);
inline bool isExt3Destination(const QString &destination) { return fileSystemOfPath(destination) == EXT3_FS; }
// A link path must lie below the root file system's own directory ("/rootfs/...")
// and have no ".." component.
bool isValidLinkPath(const QString &linkPath);

// True when a component of the path is "..": a chunk must not climb out of
// the partition its prefix names.
bool hasDotDotComponent(const QString &path);
// True when a write to path, below EmmcRoot(), would land outside EmmcRoot()
// once the symbolic links already on the way are followed: an absolute link
// in a root file system points into the running system, not into the device.
// A path of PATH_MAX bytes or more is refused the same way.
bool leadsOutOfEmmc(const QString &path);
// leadsOutOfEmmc for many paths in few directories: each directory is walked
// once and only the last component of each path is looked at again. Only
// valid while no link or directory on the way can change, so its owner drops
// it (clear()) as soon as anything but a plain file may have been written.
class LandingCache
{
public:
    // The same answer as leadsOutOfEmmc(path) while the directories stand.
    bool leadsOut(const QString &path);
    // Whether path's directory is one, links followed (as QFileInfo::isDir).
    bool directoryExists(const QString &path);
    void clear() { directories.clear(); }

private:
    struct Directory {
        QString resolved; // its real location, free of links; empty stands for "/"
        int hops = 0; // links followed on the way
        bool walked = false; // false: walked as a whole path each time (a part missing, say)
        bool isDir = false;
    };
    const Directory &directoryOf(const QString &directory);
    QString rootConfigured;
    QString rootCanonical;
    QHash<QString, Directory> directories;
};
// The eMMC root's resolution is kept for the checks of one run; a new run
// (or a test that moves the root's links) resolves it again.
void forgetResolvedEmmcRoot();
// Where a path lands with the links on its way followed as the kernel
// follows them: the real location of its deepest existing part, then the
// missing rest as written. Empty when the links loop or the path, or the
// walk, exceeds PATH_MAX. Works in bounded memory, without recursion.
QString landingOf(const QString &path);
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

// The free bytes a partition needs for `required` bytes of new content:
// 10 % more, as a margin for the file system's own blocks.
inline qint64 requiredFreeSpace(qint64 required) { return qint64(double(required) * 1.1); }

// Free bytes of the file system mounted at mountPoint, from "df -k".
[[nodiscard]] bool availableSpace(const QString &mountPoint, qint64 &bytes);
