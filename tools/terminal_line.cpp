#include "tools/terminal_line.h"

#include <sys/ioctl.h>

int TerminalLine::widthOf(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

QString TerminalLine::draw(const QString &text)
{
    const QString cut = text.left(qMax(1, width - 1));
    QString bytes = QLatin1Char('\r') + cut;
    if (drawn > cut.size())
        bytes += QString(drawn - cut.size(), QLatin1Char(' '));
    drawn = cut.size();
    return bytes;
}

QString TerminalLine::clear()
{
    if (drawn == 0)
        return QString();
    const QString bytes = QLatin1Char('\r') + QString(drawn, QLatin1Char(' ')) + QLatin1Char('\r');
    drawn = 0;
    return bytes;
}
