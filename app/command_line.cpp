/*
 * Turns the program's arguments into a CommandLine and builds the version and help texts.
 * parseCommandLine drops "--help" from a copy of the argument list and lets getopt read the rest,
 * so any reordering by getopt leaves the caller's argv alone. It filters out no other long option,
 * which is why asksForLongVersion has to be asked first. The texts are only returned here; showing
 * them and exiting is up to the caller.
 */
#include "app/command_line.h"

#include "core/constants.h"

#include <QDebug>

#include <cstring>
#include <vector>

#include <unistd.h>

CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine result;
    // "--help" before a "--" is -h; getopt would take it apart into
    // single-letter options and report each one it does not know.
    std::vector<char *> args;
    bool ended = false;
    for (int i = 0; i < argc; ++i) {
        // Stays true once set. The "--" itself is still passed on, because getopt needs it to stop
        // at the same place.
        ended = ended || std::strcmp(argv[i], "--") == 0;
        if (i > 0 && !ended && std::strcmp(argv[i], "--help") == 0)
            result.helpRequested = true;
        else
            args.push_back(argv[i]);
    }
    // An argument vector ends in a null pointer that its count leaves out: "app --help -v" becomes
    // app, -v, null, so size 3 and count 2.
    args.push_back(nullptr);
    int option;
    // The colon after q makes -q swallow its argument, which is then dropped. getopt keeps its
    // position in a global that is not reset here, so a second call would not start over.
    while ((option = getopt(int(args.size()) - 1, args.data(), "hvq:x:p:s:")) != -1) {
        switch (option) {
        case 'h':
            result.helpRequested = true;
            break;
        case 'v':
            result.versionRequested = true;
            break;
        case 'x':
            result.xmlFileName = QString::fromLatin1(optarg);
            break;
        case 'p':
            result.pkgFileName = QString::fromLatin1(optarg);
            break;
        case 's': {
            bool ok = false;
            // "30" gives 30; "abc" and a number too large for int clear ok; "-5" parses and is
            // caught by the sign check.
            result.powerOffTimeout = QString::fromLatin1(optarg).toInt(&ok, 10);
            // A negative delay is no delay the timer can count down.
            if (!ok || result.powerOffTimeout < 0) {
                qDebug() << "PowerOff timeout not valid: auto-configured 0 seconds";
                result.powerOffTimeout = 0;
            }
            // Set for a rejected value too, so "-s abc" still asks for a power-off, with a delay
            // of 0.
            result.powerOffConfigured = true;
            break;
        }
        default: // -q, and what getopt has already reported
            break;
        }
    }
    return result;
}

bool asksForLongVersion(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--version") == 0)
            return true;
    }
    return false;
}

QString longVersionLine()
{
    return QLatin1String(AppName) + QLatin1Char(' ') + QLatin1String(AppVersion) + QLatin1String(" (package library ")
        + PkgLibVersion() + QLatin1Char(')');
}

QString versionLine()
{
    return QLatin1String("app-v") + QLatin1String(AppVersion) + QLatin1String(" pkg-v") + PkgLibVersion();
}

QStringList helpLines()
{
    const QString name = QLatin1String(AppName);
    return {
        name + QLatin1String(" v") + QLatin1String(AppVersion),
        QStringLiteral("Completes upgrade process."),
        QLatin1String("Pkg lib v") + PkgLibVersion() + QLatin1Char('.'),
        QString(),
        QLatin1String("Usage: ") + name + QLatin1String(" [-x <xml_fname>] [-p <pkg_fname>] [-s <timeout>]"),
        QString(),
        QStringLiteral("Files arguments:"),
        QStringLiteral("   -x: xml config file."),
        QStringLiteral("   -p: pkg file."),
        QStringLiteral("       If present OCM_RAM will not be read and the following assumed:"),
        QStringLiteral("       * installFlags = 0"),
        QStringLiteral("       * log file name: 001_error.log"),
        QStringLiteral("   -s: time to wait for auto power-off after system update completed (with success)."),
        QString(),
        QStringLiteral("Options description:"),
        QStringLiteral("   -v: displays application version."),
        QStringLiteral("   -h: displays this help."),
    };
}
