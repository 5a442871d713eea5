#pragma once

#include "tools/terminal_line.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdio>

// One line on standard error that follows a long build or verify:
// "verifying update.pkg: 120.0 MiB of 512.0 MiB (23%), 85.3 MiB/s".
// Drawn only when asked (see wanted()), redrawn at most ten times a second,
// cut to the terminal's width and erased at the end, so that nothing of it
// stays in the output.
class ProgressLine
{
public:
    // True when standard error is a terminal and the user did not ask for quiet.
    static bool wanted(bool quiet);

    ProgressLine(const QString &label, qint64 total, bool shown, FILE *out = stderr);
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void add(qint64 bytes);
    void finish();

    // "812 B", "12.3 KiB", "45.6 MiB", "1.2 GiB".
    static QString bytesText(double bytes);
    // The text of the line after `done` of `total` bytes in `seconds`.
    static QString text(const QString &label, qint64 done, qint64 total, double seconds);

private:
    void draw();

    QString label;
    qint64 total;
    bool shown;
    FILE *out;
    qint64 done = 0;
    TerminalLine line;
    QElapsedTimer started;
    QElapsedTimer lastDraw;
};
