/*
 * Puts the emulator's words, if there are any, before the program's path, so the first word is the
 * one to start.
 */
#include "support/project_program.h"

#include <QProcess>

QStringList projectCommand(const QString &name)
{
    return QProcess::splitCommand(QStringLiteral(VEX_TEST_EMULATOR)) << QStringLiteral(VEX_BIN_DIR "/") + name;
}

void setProjectProgram(QProcess &process, const QString &name, const QStringList &arguments)
{
    QStringList command = projectCommand(name);
    process.setProgram(command.takeFirst());
    process.setArguments(command + arguments);
}
