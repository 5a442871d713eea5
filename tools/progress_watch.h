#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

class QTextStream;

// vex-pkg-tool watch: follows an update through the installer's progress
// socket (docs/progress.md). Exit status 0 after a success, 1 after a
// failure or when the installer went away first, 2 when it could not
// connect (or for a usage error).
int runWatchCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

// What watch makes of a stream already read, without the socket: `reads`
// as successive reads returned them, the clock's redraw between two (as
// after a quiet second), on an output `width` columns wide that is a
// terminal or not. Returns watch's exit status; a stream that ends before
// "done" is a socket the installer closed early.
int followProgressStream(const QString &path, const QList<QByteArray> &reads, bool json, bool terminal, int width,
                         QTextStream &out, QTextStream &err);
