#include "core/command_runner.h"

#include "core/install_log.h"

#include <QByteArray>
#include <QProcess>

namespace {

constexpr int StartTimeoutMs = 30000;

// Process output is taken as ASCII up to the first NUL byte.
QString asciiText(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

// A negative time limit waits for the command as long as it runs.
int runTimedProcess(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out,
                    QString &err, int timeoutMs)
{
    QProcess process;
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments, QIODevice::ReadWrite);
    // exitCode() reads 0 for a process that never ran: check the start first.
    if (!process.waitForStarted(StartTimeoutMs)) {
        err = process.isOpen() ? asciiText(process.readAllStandardError()) : QString();
        return -1;
    }
    // Nothing is ever written to a command: give it end-of-file at once so
    // that one reading its standard input cannot wait forever.
    process.closeWriteChannel();
    (void)process.waitForFinished(timeoutMs); // false also when it has already finished
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        (void)process.waitForFinished(-1); // a killed process ends at once
        out = asciiText(process.readAllStandardOutput());
        err = asciiText(process.readAllStandardError());
        if (!err.isEmpty() && !err.endsWith(QLatin1Char('\n')))
            err += QLatin1Char('\n');
        err += program + QStringLiteral(" killed: still running after %1 s").arg(timeoutMs / 1000);
        return -1;
    }
    out = asciiText(process.readAllStandardOutput());
    err = asciiText(process.readAllStandardError());
    // A command killed by a signal has no exit code of its own; never let it pass for 0.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int runProcess(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out,
               QString &err)
{
    return runTimedProcess(program, arguments, workingDir, out, err, -1);
}

CommandRunner::ProcessFunction g_processFunction = runProcess;

} // namespace

namespace CommandRunner {

void setProcessFunction(ProcessFunction function) { g_processFunction = function ? function : runProcess; }

int run(const QString &commandLine, const QString &workingDir, QString &out, QString &err)
{
    QStringList arguments = QProcess::splitCommand(commandLine);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    return g_processFunction(program, arguments, workingDir, out, err);
}

int run(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out,
        QString &err)
{
    return g_processFunction(program, arguments, workingDir, out, err);
}

int run(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out,
        QString &err, int timeoutMs)
{
    // An in-process stand-in answers at once; the limit is for real processes.
    if (g_processFunction != runProcess)
        return g_processFunction(program, arguments, workingDir, out, err);
    return runTimedProcess(program, arguments, workingDir, out, err, timeoutMs);
}

void logOutput(const QString &text, bool isStderr)
{
    InstallLog::writeLine(isStderr ? QStringLiteral("            process stderr:")
                                   : QStringLiteral("            process output:"));
    const QString indent(16, QLatin1Char(' '));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
        InstallLog::writeLine(indent + line);
}

} // namespace CommandRunner
