#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool: build, sign, list, verify, extract, cat and diff packages,
// follow an update, write the launcher's hand-over. Returns the exit status:
// 0 success, 1 failure (a verify that finds problems; diff: different),
// 2 usage error (diff: trouble).
int runPkgTool(const QStringList &arguments, QTextStream &out, QTextStream &err);
