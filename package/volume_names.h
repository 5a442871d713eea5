#pragma once

#include <QString>
#include <QStringList>

// How a package's files are named: one file "name.pkg" (any three-letter
// extension) or the volumes "name.pkg.001", "name.pkg.002", ... Volumes
// continue while the next number exists, after a single file from 002 on.
// The reader opens by these names and the packaging tool writes them.

// "base.NNN" (at least three digits).
QString volumeName(const QString &base, int number);
// "name.abc": a single-file package or the base of a volume set.
bool isSingleFileName(const QString &name);
// "name.abc.NNN": one volume of a set (the first or a later one).
bool isVolumeName(const QString &name);
// The base a package name stands for ("a.pkg.001" and "a.pkg" give "a.pkg"),
// or an empty string when the name opens no package (a later volume, no extension).
QString packageBaseOf(const QString &name);
// The existing volumes that continue a package of `count` files named after
// `base`: base.(count + 1), base.(count + 2), ... up to the first missing one.
QStringList continuationsOf(const QString &base, int count);
