#include "core/install_progress_notifier.h"

InstallProgressNotifier::InstallProgressNotifier()
{
    heldBack.setSingleShot(true);
    heldBack.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(ProgressThrottle::Interval));
    connect(&heldBack, &QTimer::timeout, this, &InstallProgressNotifier::flush);
}

void InstallProgressNotifier::notifyBytesProcessed(qint64 nBytes)
{
    qint64 due = 0;
    switch (throttle.add(nBytes, due)) {
    case ProgressThrottle::Report:
        emit bytesProcessed(due);
        break;
    case ProgressThrottle::HoldAndArm:
        // Reports come from the install and decode threads; the timer belongs to this object's.
        QMetaObject::invokeMethod(&heldBack, qOverload<>(&QTimer::start), Qt::QueuedConnection);
        break;
    case ProgressThrottle::Hold:
        break;
    }
}

void InstallProgressNotifier::flush()
{
    const qint64 held = throttle.takePending();
    if (held != 0)
        emit bytesProcessed(held);
}
