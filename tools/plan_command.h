#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool plan PKG --device DIR [--json] [--key-file FILE]: what
// installing PKG would do to the device tree DIR, without writing to it.
// Exit status 0 when the installer would install it there, 1 when not,
// 2 for a usage error or a plan that cannot be made.
int runPlanCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
