#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool: build, list and verify packages. Returns the exit status:
// 0 success, 1 failure (a verify that finds problems), 2 usage error.
int runPkgTool(const QStringList &arguments, QTextStream &out, QTextStream &err);
