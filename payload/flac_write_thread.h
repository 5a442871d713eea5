#pragma once

#include <QThread>

class FlacSharedBuffer;
class InstallProgressNotifier;

// Writes the decoded sample blocks to the output file and reports the bytes
// written; aborts the run when a write fails or the output would pass its
// limit (negative: none).
class FlacWriteThread : public QThread
{
    Q_OBJECT
public:
    FlacWriteThread(int fd, InstallProgressNotifier *notifier, FlacSharedBuffer &buffer, qint64 outputLimit = -1);

protected:
    void run() override;

private:
    int fd;
    InstallProgressNotifier *notifier;
    FlacSharedBuffer &sharedBuffer;
    qint64 outputLimit;
};
