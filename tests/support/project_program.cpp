#include "support/project_program.h"

#include <QProcess>

void setProjectProgram(QProcess &process, const QString &name, const QStringList &arguments)
{
    const QString path = QStringLiteral(VEX_BIN_DIR "/") + name;
    QStringList command = QProcess::splitCommand(QStringLiteral(VEX_TEST_EMULATOR));
    if (command.isEmpty()) {
        process.setProgram(path);
        process.setArguments(arguments);
        return;
    }
    process.setProgram(command.takeFirst());
    process.setArguments(command + QStringList{path} + arguments);
}
