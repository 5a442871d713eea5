#pragma once

#include <QStringList>

class QProcess;

// Sets up a process to run one of the project's programs (vex-pkg-install,
// vex-pkg-tool) from the build's bin/ directory. A cross-build runs it through
// the build's emulator: QEMU user-mode cannot execve a foreign binary unless
// the kernel has a binfmt_misc entry for it, which a build machine need not have.
void setProjectProgram(QProcess &process, const QString &name, const QStringList &arguments = {});

// The same as a command line, for a wrapper such as strace to run.
QStringList projectCommand(const QString &name);
