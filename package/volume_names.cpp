/*
 * Builds and recognises package file names by their endings; only continuationsOf looks at the
 * disk.
 */
#include "package/volume_names.h"

#include <QFile>
#include <QLatin1String>
#include <QRegularExpression>

QString volumeName(const QString &base, int number)
{
    // Zero-padded to three digits: 2 gives ".002".
    return base + QLatin1Char('.') + QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0'));
}

bool isSingleFileName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("\\.[a-z][a-z][a-z]$"), QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

bool isVolumeName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("\\.[a-z][a-z][a-z]\\.[0-9][0-9][0-9]$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

QString packageBaseOf(const QString &name)
{
    if (isVolumeName(name)) {
        // Only the first volume opens a set; a later one such as "a.pkg.002" yields an empty
        // string.
        if (!name.endsWith(QLatin1String(".001"), Qt::CaseInsensitive))
            return QString();
        return name.left(name.size() - 4);
    }
    return isSingleFileName(name) ? name : QString();
}

QStringList continuationsOf(const QString &base, int count)
{
    QStringList names;
    // With count 1 the search starts at ".002". A gap ends it: if ".003" is missing, an existing
    // ".004" is not listed.
    for (int number = count + 1;; ++number) {
        const QString next = volumeName(base, number);
        if (!QFile::exists(next))
            break;
        names.append(next);
    }
    return names;
}
