/*
 * Adds up the byte counts given to add() and keeps one line with the share done and the average
 * rate since construction. The first add() draws at once, later ones only when 100 ms have passed
 * since the last drawing, so the final figures may never appear. finish() wipes the line and ends
 * the drawing.
 */
#include "tools/progress_line.h"

#include <cstdio>

#include <unistd.h>

namespace {

constexpr qint64 RedrawMilliseconds = 100;

} // namespace

bool ProgressLine::wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

ProgressLine::ProgressLine(const QString &label, qint64 total, bool shown, FILE *out)
    : label(label), total(total), shown(shown), out(out), line(TerminalLine::widthOf(::fileno(out)))
{
    started.start();
}

QString ProgressLine::bytesText(double bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(qint64(bytes));
    int unit = -1;
    // At least one division runs here, so `unit` is a valid index afterwards: 1536 becomes 1.5
    // with unit 0, "1.5 KiB". Beyond TiB the number just grows.
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(bytes, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString ProgressLine::text(const QString &label, qint64 done, qint64 total, double seconds)
{
    QString line = label + QStringLiteral(": ") + bytesText(double(done));
    if (total > 0)
        line += QStringLiteral(" of %1 (%2%)").arg(bytesText(double(total))).arg(qMin<qint64>(100, done * 100 / total));
    if (seconds > 0)
        line += QStringLiteral(", %1/s").arg(bytesText(double(done) / seconds));
    return line;
}

void ProgressLine::add(qint64 bytes)
{
    done += bytes;
    if (shown && (!lastDraw.isValid() || lastDraw.elapsed() >= RedrawMilliseconds))
        draw();
}

void ProgressLine::draw()
{
    lastDraw.start();
    const QByteArray bytes = line.draw(text(label, done, total, double(started.elapsed()) / 1000)).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    std::fflush(out);
}

void ProgressLine::finish()
{
    const QByteArray bytes = line.clear().toLocal8Bit();
    if (shown && !bytes.isEmpty()) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
        std::fflush(out);
    }
    // Makes a second finish(), such as the destructor's, write nothing; a later add() still counts
    // but no longer draws.
    shown = false;
}
