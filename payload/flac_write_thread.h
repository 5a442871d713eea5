#pragma once

#include <QThread>

class FlacSharedBuffer;
class InstallProgressNotifier;

// Writes the decoded sample blocks to the output file and reports the bytes
// written; aborts the run when a write fails.
class FlacWriteThread : public QThread
{
    Q_OBJECT
public:
    FlacWriteThread(int fd, InstallProgressNotifier *notifier, FlacSharedBuffer &buffer);

protected:
    void run() override;

private:
    int fd;
    InstallProgressNotifier *notifier;
    FlacSharedBuffer &sharedBuffer;
};
