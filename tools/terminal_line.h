#pragma once

#include <QString>

// The one line of status a command redraws in place on a terminal. It is
// cut to the terminal's width less one column: a line that wrapped would
// leave its first row behind at every redraw. What a longer line before
// leaves over is covered with spaces, which every terminal understands.
class TerminalLine
{
public:
    // Columns of the terminal on `fd`; 80 when it does not say.
    static int widthOf(int fd);

    explicit TerminalLine(int width) : width(width) {}

    // What to write so that `text` replaces the line shown.
    QString draw(const QString &text);
    // What to write to erase the line: nothing when none is shown.
    QString clear();
    bool isShown() const { return drawn > 0; }

private:
    int width;
    qsizetype drawn = 0;
};
