#pragma once

#include <QStringList>

class QByteArray;
class QString;
class QTextStream;

// vex-pkg-tool handover: writes the boot parameter block the update launcher
// leaves for the installer (package path, log name, install flags) into a
// file standing in for physical memory, so that vex-pkg-install started
// without -p takes the launcher's path in a sandbox (VEX_BOOT_PARAMS_DEVICE).
int runHandoverCommand(const QStringList &arguments, QTextStream &out, QTextStream &err);

// The block's bytes from its start: marker, reserved word, flags and the two
// NUL-terminated strings. Empty, with the reason in `error`, when the path or
// the log name cannot be handed over.
QByteArray bootParameterBlock(const QString &pkgFile, const QString &logName, qint32 flags, QString &error);
