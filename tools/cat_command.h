#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool cat PKG PATH [--key-file FILE]: one entry's installed content.
int runCat(const QStringList &args, QTextStream &out, QTextStream &err);
