/*
 * Pulls file names out of md5sum check lines and tests that each one stays inside a given
 * directory. checkNames reads the list line by line, gets the names through namesInLine and
 * nameOf, and compares where each path really lands with where the directory lands. The byte total
 * it gathers is the kind of figure timeLimitMs turns into a time limit.
 */
#include "installers/digest_list.h"

#include "core/partition_table.h"
#include "installers/listing_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <sys/stat.h>

namespace {

constexpr int DigestDigits = 32;

bool isHex(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// An escaped n or r becomes the control character; a backslash before another character, itself
// included, leaves just that character. One at the very end has nothing to escape and stays.
QString unescaped(const QString &name)
{
    QString plain;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i) == QLatin1Char('\\') && i + 1 < name.size()) {
            const QChar next = name.at(++i);
            plain += next == QLatin1Char('n') ? QLatin1Char('\n') : next == QLatin1Char('r') ? QLatin1Char('\r') : next;
        } else {
            plain += name.at(i);
        }
    }
    return plain;
}

QString nameOf(const QString &line)
{
    qsizetype i = 0;
    while (i < line.size() && (line.at(i) == QLatin1Char(' ') || line.at(i) == QLatin1Char('\t')))
        ++i;
    // The mark stands before the digest but concerns the name, so it is remembered here and the
    // name is decoded last.
    const bool escaped = i < line.size() && line.at(i) == QLatin1Char('\\');
    if (escaped)
        ++i;
    const QString rest = line.mid(i);
    QString name;
    if (rest.startsWith(QLatin1String("MD5 ("))) {
        // The last match is taken because the name may itself contain ") = ". In "MD5 (a.bin) =
        // ..." it is at index 10, so the name is the 5 characters from index 5.
        const qsizetype close = rest.lastIndexOf(QLatin1String(") = "));
        if (close < 5)
            return QString();
        name = rest.mid(5, close - 5);
    } else {
        // The shortest line that can name a file has 32 digits, one separator and one character of
        // name.
        if (rest.size() < DigestDigits + 2)
            return QString();
        for (int d = 0; d < DigestDigits; ++d) {
            if (!isHex(rest.at(d)))
                return QString();
        }
        if (rest.at(DigestDigits) != QLatin1Char(' ') && rest.at(DigestDigits) != QLatin1Char('\t'))
            return QString();
        // At most one more blank or star is dropped, at index 33; further blanks belong to the
        // name.
        qsizetype at = DigestDigits + 1;
        if (at < rest.size() && (rest.at(at) == QLatin1Char(' ') || rest.at(at) == QLatin1Char('*')))
            ++at;
        name = rest.mid(at);
    }
    return escaped ? unescaped(name) : name;
}

bool inside(const QString &landing, const QString &root)
{
    // The added slash keeps /a/bc from passing as inside /a/b. The root itself does not count as
    // inside.
    return !landing.isEmpty() && landing.startsWith(root + QLatin1Char('/'));
}

} // namespace

namespace DigestList {

QStringList namesInLine(const QString &line)
{
    const QString name = nameOf(line);
    if (name.isEmpty())
        return {};
    // Whether md5sum drops a carriage return before the end of the line differs between versions: check both.
    if (name.endsWith(QLatin1Char('\r')) && name.size() > 1)
        return {name, name.chopped(1)};
    return {name};
}

bool checkNames(const QString &listPath, const QString &dir, qint64 &bytes, QString &problem)
{
    bytes = 0;
    ListingFile list;
    if (!list.open(listPath)) {
        problem = listPath + QStringLiteral(": ") + list.problem();
        return false;
    }
    const QString root = landingOf(dir);
    QString line;
    for (;;) {
        const ListingFile::Read read = list.readLine(line);
        if (read == ListingFile::End)
            return true;
        if (read != ListingFile::Line) {
            problem = listPath + (read == ListingFile::TooLong
                                      ? QStringLiteral(": a line is longer than %1 bytes").arg(ListingFile::MaxLine)
                                      : QStringLiteral(": cannot be read"));
            return false;
        }
        // A line that gives two readings must pass with both, and the size of each one that exists
        // is added.
        for (const QString &name : namesInLine(line)) {
            const QString path = dir + QLatin1Char('/') + name;
            struct stat info;
            // stat follows links, so type and size are those of the file at the end of the link.
            const bool exists = ::stat(QFile::encodeName(path).constData(), &info) == 0;
            // An absolute name is refused by its first character: joined to dir it could seem to
            // lie inside, while md5sum would open it from the filesystem root.
            if (name.startsWith(QLatin1Char('/')) || !inside(landingOf(path), root)
                || (exists && !S_ISREG(info.st_mode))) {
                problem = QStringLiteral("'") + name + QStringLiteral("' is no regular file inside '") + dir
                    + QStringLiteral("'");
                return false;
            }
            if (exists)
                bytes += qint64(info.st_size);
        }
    }
}

int timeLimitMs(qint64 bytes)
{
    // Dividing by 1024 first keeps the product from overflowing. For 10 MiB this gives 10240 *
    // 1000 / 1024 = 10000, so 70000 ms in all.
    const qint64 ms = 60000 + bytes / 1024 * 1000 / 1024;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

} // namespace DigestList
