#pragma once

#include <QString>
#include <QStringList>

// What the command line of vex-pkg-install asks for.
struct CommandLine {
    QString xmlFileName;
    QString pkgFileName;
    bool powerOffConfigured = false;
    int powerOffTimeout = 0;
    bool versionRequested = false;
    bool helpRequested = false;
};

// Parses with getopt ("hvq:x:p:s:"); getopt reports unknown options and
// missing arguments itself.
CommandLine parseCommandLine(int argc, char **argv);

QString versionLine();
QStringList helpLines();
