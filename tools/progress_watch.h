#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool watch: follows an update through the installer's progress
// socket (docs/progress.md). Exit status 0 after a success, 1 after a
// failure or when the installer went away first, 2 when it could not
// connect (or for a usage error).
int runWatchCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);
