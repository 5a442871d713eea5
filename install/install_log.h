#pragma once

#include <QString>

// The process-wide install log: numbered files in LogDir(), one
// timestamped line per call, renamed to "_success.log" on success.
namespace InstallLog {

enum CloseMode : int {
    Failed = 1,
    Succeeded = 3,
    Suspended = 4,
};

[[nodiscard]] bool open(const QString &name);
void close(int mode);
void writeLine(const QString &text);
QString currentPath();

} // namespace InstallLog
