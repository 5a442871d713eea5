/*
 * Takes the file names out of an md5sum check list and tests that they stay inside a given
 * directory. checkNames pulls raw lines from a ListingFile, has namesInLine turn a line into no,
 * one or two names, and then looks up where a name lands and what it is. The sizes of the files
 * found add up to a total of the kind timeLimitMs turns into a time limit. Names are handled as
 * bytes; the decoded text serves the landing test and the messages.
 */
#include "installers/digest_list.h"

#include "core/partition_table.h"
#include "installers/listing_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr int DigestDigits = 32;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The index moves past both characters of a pair, so a doubled backslash gives one backslash and
// an "n" after it stays a letter. A lone backslash at the end is kept as it is.
QByteArray unescaped(const QByteArray &name)
{
    QByteArray plain;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i) == '\\' && i + 1 < name.size()) {
            const char next = name.at(++i);
            plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            plain += name.at(i);
        }
    }
    return plain;
}

// An empty result means that the line names nothing.
QByteArray nameOf(const QByteArray &line)
{
    qsizetype i = 0;
    while (i < line.size() && isBlank(line.at(i)))
        ++i;
    // The marker stands in front of the whole line, before the digest or "MD5 (", but it concerns
    // the name alone.
    const bool escaped = i < line.size() && line.at(i) == '\\';
    if (escaped)
        ++i;
    const QByteArray rest = line.mid(i);
    QByteArray name;
    if (rest.startsWith("MD5 (")) {
        // The name may itself contain ") = ", so the last one closes it. In "MD5 (a) = ..." close
        // is 6 and the name is 1 byte long; a missing close gives -1.
        const qsizetype close = rest.lastIndexOf(") = ");
        if (close < 5)
            return QByteArray();
        name = rest.mid(5, close - 5);
    } else {
        // 32 digits, a blank and at least one more byte: 34.
        if (rest.size() < DigestDigits + 2)
            return QByteArray();
        for (int d = 0; d < DigestDigits; ++d) {
            if (!isHex(rest.at(d)))
                return QByteArray();
        }
        if (!isBlank(rest.at(DigestDigits)))
            return QByteArray();
        // With one blank the name starts at index 33; a second space or a "*" there is the mode
        // mark and moves the start to 34.
        qsizetype at = DigestDigits + 1;
        if (at < rest.size() && (rest.at(at) == ' ' || rest.at(at) == '*'))
            ++at;
        name = rest.mid(at);
    }
    return escaped ? unescaped(name) : name;
}

bool inside(const QString &landing, const QString &root)
{
    // The added slash keeps "/a/bc" from passing for something inside "/a/b"; the root itself does
    // not count as inside.
    return !landing.isEmpty() && landing.startsWith(root + QLatin1Char('/'));
}

// Whether the existing file at path, given as the bytes md5sum opens,
// resolves inside root. For a name that is no text the resolution is the
// kernel's, on those very bytes.
bool resolvesInside(const QByteArray &path, const QString &root)
{
    char *real = ::realpath(path.constData(), nullptr);
    if (!real)
        return false;
    const bool in = QByteArray(real).startsWith(QFile::encodeName(root) + '/');
    std::free(real);
    return in;
}

} // namespace

namespace DigestList {

QList<QByteArray> namesInLine(const QByteArray &line)
{
    const QByteArray name = nameOf(line);
    if (name.isEmpty())
        return {};
    // Whether md5sum drops a carriage return before the end of the line differs between versions: check both.
    if (name.endsWith('\r') && name.size() > 1)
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
    const QByteArray nativeDir = QFile::encodeName(dir);
    QByteArray line;
    for (;;) {
        const ListingFile::Read read = list.readRawLine(line);
        if (read == ListingFile::End)
            return true;
        if (read != ListingFile::Line) {
            problem = listPath + (read == ListingFile::TooLong
                                      ? QStringLiteral(": a line is longer than %1 bytes").arg(ListingFile::MaxLine)
                                      : QStringLiteral(": cannot be read"));
            return false;
        }
        for (const QByteArray &name : namesInLine(line)) {
            // Every test is made on the bytes md5sum will open, never on a decoded copy.
            const QByteArray path = nativeDir + '/' + name;
            struct stat info;
            // stat follows links, so a link to a regular file passes the type test; where it leads
            // is tested separately.
            const bool exists = ::stat(path.constData(), &info) == 0;
            const QString text = QFile::decodeName(name);
            // Bytes that do not survive decoding and encoding again are no text, and their decoded
            // form would name another file.
            const bool isText = QFile::encodeName(text) == name;
            bool in = false;
            // An absolute name is refused outright. A missing file passes if its text name lands
            // inside, but a name that is no text must exist, because realpath has nothing to
            // resolve otherwise.
            if (!name.startsWith('/'))
                in = isText ? inside(landingOf(dir + QLatin1Char('/') + text), root)
                            : exists && resolvesInside(path, root);
            if (!in || (exists && !S_ISREG(info.st_mode))) {
                problem = QStringLiteral("'") + text + QStringLiteral("' is no regular file inside '") + dir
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
    // Dividing by 1024 before multiplying keeps the product within 64 bits. 10 MiB gives 10240 *
    // 1000 / 1024 = 10000, so 70000 ms in total.
    const qint64 ms = 60000 + bytes / 1024 * 1000 / 1024;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

} // namespace DigestList
