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
// missing arguments itself. "--help" (before a "--") asks for the help as -h does.
CommandLine parseCommandLine(int argc, char **argv);

// "--version" anywhere before a "--": answered before getopt, which would
// take the word apart into single-letter options.
bool asksForLongVersion(int argc, char **argv);
// "vex-pkg-install 1.28.2 (package library 3.17.7.10)"
QString longVersionLine();

QString versionLine();
QStringList helpLines();
