#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool try PKG [--device DIR] [--keep]: installs PKG for real with
// vex-pkg-install into a temporary copy of a device tree (an empty one by
// default), with the sandbox settings and the stand-ins for mount, umount and
// df, the window offscreen; prints the outcome, the log and what changed.
// Exit status 0 when the update succeeded, 1 when it failed, 2 for a usage
// error or a sandbox that cannot be set up.
int runTryCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
