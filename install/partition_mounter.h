#pragma once

#include <QString>

// Brings one mount point into read-write or read-only mode through the
// system's "mount"/"umount" and later gives it back the state it had.
class PartitionMounter
{
public:
    enum Mode : int {
        READ_ONLY = 0,
        READ_WRITE = 1,
    };

    explicit PartitionMounter(const QString &mountPoint);
    ~PartitionMounter();
    PartitionMounter(const PartitionMounter &) = delete;
    PartitionMounter &operator=(const PartitionMounter &) = delete;

    [[nodiscard]] bool mount(int mode);
    // True when there is nothing to undo; a failed umount keeps the mounter
    // held so that a later call (or the destructor) tries again.
    bool restore();

    const QString &path() const { return mountPoint; }
    bool isHeld() const { return changed; }

private:
    QString mountPoint;
    bool wasMounted = false;
    int previousMode = READ_ONLY;
    bool changed = false;
};
