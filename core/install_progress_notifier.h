#pragma once

#include <QObject>

// Chunks report the bytes they write through this object; the install
// thread sums the reports on the GUI thread.
class InstallProgressNotifier : public QObject
{
    Q_OBJECT
public:
    InstallProgressNotifier() = default;

    virtual void notifyBytesProcessed(qint64 nBytes);

signals:
    void bytesProcessed(qint64 nBytes);
};
