#pragma once

#include <QStringList>

class QTextStream;

// vex-pkg-tool extract PKG [-C DIR] [--key-file FILE] [--keep-archives] [--json] [PATH...]
int runExtract(const QStringList &args, QTextStream &out, QTextStream &err);
