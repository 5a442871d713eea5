/*
 * Answers version and help requests on standard output and exits with 0; otherwise it opens the
 * update window and returns what the event loop returns.
 */
#include "app/command_line.h"
#include "app/main_window.h"

#include <QApplication>

#include <cstdio>

namespace {

void printLine(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (asksForLongVersion(argc, argv)) {
        printLine(longVersionLine());
        return 0;
    }
    const CommandLine options = parseCommandLine(argc, argv);
    // Tested before help, so "-h -v" prints just the version.
    if (options.versionRequested) {
        printLine(versionLine());
        return 0;
    }
    if (options.helpRequested) {
        for (const QString &line : helpLines())
            printLine(line);
        return 0;
    }

    // Created only after the text requests are answered, so those need no display.
    QApplication app(argc, argv);
    // Lives until the process ends: the instrument is switched off with it on screen.
    auto *window = new MainWindow(options.xmlFileName, options.pkgFileName);
    if (options.powerOffConfigured)
        window->setPowerOffTimeout(options.powerOffTimeout);
    window->showAndStart();
    return app.exec();
}
