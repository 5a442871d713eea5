#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A describing member of a tar chunk (the listing or the digest list) read
// only as the regular file the archive wrote: never through a link, never a
// FIFO or device, of bounded size and in lines of bounded length.
class ListingFile
{
public:
    // Generous for real trees: a listing line is about 100 bytes.
    static constexpr qint64 MaxSize = 64 * 1024 * 1024;
    // Type, owner, size, date, a name and a link target of PATH_MAX each.
    static constexpr qint64 MaxLine = 3 * 4096;

    enum Read { Line, End, TooLong, Failed };

    // False when the file is missing, a link, not a regular file or larger
    // than MaxSize; problem() then says which.
    [[nodiscard]] bool open(const QString &path);
    QString problem() const { return why; }

    // The next line without its "\n" or "\r\n", as UTF-8 text.
    Read readLine(QString &line);
    // The same line as the bytes in the file, for names that must be used exactly as written.
    Read readRawLine(QByteArray &line);

private:
    QFile file;
    QString why;
};
