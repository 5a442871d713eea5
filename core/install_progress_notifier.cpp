/*
 * Emits the sums the throttle releases, after its lock is gone, so a slot may report again.
 */
#include "core/install_progress_notifier.h"

void InstallProgressNotifier::notifyBytesProcessed(qint64 nBytes)
{
    qint64 due = 0;
    if (throttle.add(nBytes, due))
        emit bytesProcessed(due);
}

void InstallProgressNotifier::flush()
{
    const qint64 held = throttle.takePending();
    if (held != 0)
        emit bytesProcessed(held);
}
