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

// An empty name starts the next numbered file; any other name is a file in
// LogDir() to append to, and must pass isPlainFileName(). LogDir() itself
// must not be a link; a file to append to must be a regular file with no
// other name, and is first cut back to its last whole line.
[[nodiscard]] bool open(const QString &name);
void close(int mode);
void writeLine(const QString &text);
// The line that ends a phase: "OK." or "FAILED.".
void writeOutcome(bool ok);
QString currentPath();

// Called with the text of every line written (without its timestamp), on
// the writing thread; null stops the calls. Set while no line is written.
using LineObserver = void (*)(void *context, const QString &text);
void setLineObserver(LineObserver observer, void *context);

// The log file as the last close left it: its "_success.log" name after a
// successful rename, else the path it was written under ("" when none was).
QString closedPath();

// True when `name` is empty or a bare file name (no "/", not "." or ".."),
// so that LogDir() + "/" + name stays inside LogDir().
bool isPlainFileName(const QString &name);

} // namespace InstallLog
