#pragma once

#include "core/progress_throttle.h"

#include <QObject>
#include <QTimer>

// Chunks report the bytes they write through this object; the install
// thread sums the reports on the GUI thread. Reports are throttled: the
// bytes of those held back go out with the next one, with flush(), or at
// the latest one throttle interval later from this object's thread (a
// timer there), so that the bar never stands still on bytes already written.
class InstallProgressNotifier : public QObject
{
    Q_OBJECT
public:
    InstallProgressNotifier();

    virtual void notifyBytesProcessed(qint64 nBytes);
    // Sends the bytes held back, so that the total is complete before the end is announced.
    void flush();

signals:
    void bytesProcessed(qint64 nBytes);

private:
    ProgressThrottle throttle;
    QTimer heldBack; // single shot, in this object's thread
};
