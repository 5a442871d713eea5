#pragma once

#include "install/progress_socket.h"

#include <QObject>
#include <QString>

#include <memory>

class InstallThread;

// Follows one update for other programs: the thread's activity texts, byte
// reports and outcome, and every install-log line, go to a progress socket.
// Every hook runs on the thread that reports and only hands the event over.
class ProgressFeed : public QObject
{
    Q_OBJECT
public:
    // Time clients get at exit to take the last lines.
    static constexpr int ExitGraceMs = 500;

    // Serves the progress of `thread` at `path`; null when the path is
    // empty or cannot be served (then the reason is on the debug output and
    // the update goes on without it).
    static std::unique_ptr<ProgressFeed> create(InstallThread &thread, const QString &path);
    ~ProgressFeed() override;

private:
    ProgressFeed() = default;
    void follow(InstallThread &thread);
    void publishText(ProgressEvent::Kind kind, const QString &text);
    void publishDone(bool ok);
    static void logLine(void *context, const QString &text);

    ProgressSocket socket;
};
