#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool diff OLD NEW [--json] [--key-file FILE]: what changes on the
// instrument between two packages. Exit status as diff(1): 0 the same,
// 1 different, 2 trouble (a package or an entry that cannot be read).
int runDiff(const QStringList &args, QTextStream &out, QTextStream &err);
