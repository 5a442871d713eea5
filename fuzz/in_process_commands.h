#pragma once

#include <QString>
#include <QStringList>

// In-process answers for every program the installer starts, so that a
// harness never runs package content: a script's exit code is read from
// its text ("exit N", 0 without one); "chmod", "df", "ls" and "md5sum"
// do what the installer asks of them. Where the real program would block
// for ever (md5sum reading a FIFO or a device), the process aborts.
namespace InProcessCommands {

int run(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out,
        QString &err);

// The exit code a script of this text stands for.
int scriptExitCode(const QByteArray &text);

} // namespace InProcessCommands
