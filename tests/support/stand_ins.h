#pragma once

#include <QString>
#include <QStringList>

class Sandbox;

// Recording stand-ins for "mount", "umount" and "df" in a Sandbox's bin/.
// The scripts are the standalone ones in tests/support/bin/; their state
// lives in stateDir() (VEX_STANDIN_STATE):
//   calls        one line per call: program name and arguments
//   mtab         what "mount" without arguments prints
//   mount_fail   mount points whose "mount -w/-r" fails (one a line)
//   umount_fail  mount points whose "umount" fails
//   df_space     "<mount point> <available KiB>" lines
//   df_default   available KiB for mount points not in df_space (4194304)
//   df_fail      mount points whose "df" fails
//   df_output    when present, printed by "df" verbatim instead
class StandIns
{
public:
    // Installs the three scripts and points VEX_STANDIN_STATE at a fresh
    // state directory inside the sandbox (empty mount table).
    explicit StandIns(Sandbox &sandbox);

    QString stateDir() const { return state; }

    // Where the standalone scripts live in the source tree.
    static QString sourceBinDir();
    // The text of the mount table line "mount -w"/"mount -r" writes.
    static QString mountLine(const QString &mountPoint, bool readWrite);

    void setMountTable(const QStringList &lines) const;
    QStringList mountTable() const;
    void setMountFails(const QString &mountPoint, bool fails) const;
    void setUmountFails(const QString &mountPoint, bool fails) const;

    // KiB as text, so that unparsable and oversized figures can be given.
    void setAvailableKiB(const QString &mountPoint, const QString &kib) const;
    void setDefaultAvailableKiB(const QString &kib) const;
    void setDfFails(const QString &mountPoint, bool fails) const;
    void setDfOutput(const QString &output) const;

    // Replaces the stand-in `name` by one that cannot be started at all.
    void makeUnstartable(const QString &name) const;

    QStringList calls() const;
    void clearCalls() const;

private:
    void setListed(const QString &file, const QString &line, bool listed) const;

    Sandbox &sandbox;
    QString state;
};
