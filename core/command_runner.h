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
// The same with a time limit: a command still running after timeoutMs is
// killed, err says so, and the result is -1.
int run(const QString &program, const QStringList &arguments, const QString &workingDir,
        QString &out, QString &err, int timeoutMs);
void logOutput(const QString &text, bool isStderr);

// What starts one program. The default runs it through QProcess; a harness
// that must never start package content puts an in-process answer here
// (nullptr restores the default). Same contract as run().
using ProcessFunction = int (*)(const QString &program, const QStringList &arguments, const QString &workingDir,
                                QString &out, QString &err);
void setProcessFunction(ProcessFunction function);

} // namespace CommandRunner
