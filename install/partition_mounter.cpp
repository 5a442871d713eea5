/*
 * Drives the system's mount and umount commands to switch a mount point's mode and to undo that
 * later. mount() looks the mount point up in the listing that a bare "mount" prints, notes whether
 * and how it was mounted, then unmounts it and mounts it again; restore() works from those notes.
 * The changed flag ties the two together: it is set only after a mount made here succeeded, and
 * without it restore() runs no command.
 */
#include "install/partition_mounter.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace {

constexpr int CommandTimeoutMs = 30000;

// Runs one command line; returns its exit code, or -1 when it did not start,
// did not end in time or crashed (an exit code read then is meaningless).
int runCommand(const QString &commandLine, QByteArray *output = nullptr)
{
    QStringList arguments = QProcess::splitCommand(commandLine);
    if (arguments.isEmpty())
        return -1;
    const QString program = arguments.takeFirst();
    QProcess process;
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(CommandTimeoutMs))
        return -1;
    // Start and run each get the full timeout, so one command can hold the caller for about a
    // minute.
    const bool finished = process.waitForFinished(CommandTimeoutMs);
    if (output)
        *output = process.readAllStandardOutput();
    // close() also kills a command that is still running after the timeout.
    if (!finished || process.exitStatus() != QProcess::NormalExit) {
        process.close();
        return -1;
    }
    const int code = process.exitCode();
    process.close();
    return code;
}

// The trailing space separates option and path: READ_WRITE with /data gives "mount -w /data",
// split into mount, -w and /data. An empty result marks any other mode.
QString modeOption(int mode)
{
    if (mode == PartitionMounter::READ_WRITE)
        return QStringLiteral("-w ");
    if (mode == PartitionMounter::READ_ONLY)
        return QStringLiteral("-r ");
    return QString();
}

QString asciiUpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

} // namespace

PartitionMounter::PartitionMounter(const QString &mountPoint) : mountPoint(mountPoint) {}

PartitionMounter::~PartitionMounter()
{
    if (changed)
        (void)restore(); // nobody is left to act on a failure
}

bool PartitionMounter::mount(int mode)
{
    QByteArray listing;
    if (runCommand(QStringLiteral("mount"), &listing) < 0)
        return false;

    wasMounted = false;
    const QStringList lines = asciiUpToNul(listing).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.contains(mountPoint))
            continue;
        wasMounted = true;
        previousMode = line.contains(QLatin1String("rw,")) ? READ_WRITE : READ_ONLY;
        // Already in the wanted mode: this call unmounts nothing and leaves changed as it was.
        if (mode == previousMode)
            return true;
        (void)runCommand(QStringLiteral("umount ") + mountPoint); // a failure shows in the mount below
        break;
    }

    const QString option = modeOption(mode);
    if (option.isEmpty())
        return false;
    if (runCommand(QStringLiteral("mount ") + option + mountPoint) != 0)
        return false;
    changed = true;
    return true;
}

bool PartitionMounter::restore()
{
    if (!changed)
        return true;
    if (runCommand(QStringLiteral("umount ") + mountPoint) != 0)
        return false;
    if (wasMounted) {
        const QString option = modeOption(previousMode);
        if (option.isEmpty())
            return false;
        const bool ok = runCommand(QStringLiteral("mount ") + option + mountPoint) == 0;
        // The umount has succeeded by now, so a repeat would have nothing to unmount; the mounter
        // lets go whatever the second mount returned.
        changed = false;
        return ok;
    }
    changed = false;
    return true;
}
