#pragma once

#include <QString>
#include <QStringList>

// Runs external commands (found through PATH) without a shell and logs
// their output in the install log's indented form.
namespace CommandRunner {

// Returns the exit code, or -1 when the command did not start.
int run(const QString &commandLine, const QString &workingDir, QString &out, QString &err);
int run(const QString &program, const QStringList &arguments, const QString &workingDir,
        QString &out, QString &err);
void logOutput(const QString &text, bool isStderr);

} // namespace CommandRunner
