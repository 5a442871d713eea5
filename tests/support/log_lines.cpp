/*
 * Splits a log into lines and strips their time stamps. The format checks are non-fatal
 * expectations, so the caller still gets the texts to compare.
 */
#include "support/log_lines.h"

#include "core/install_log.h"
#include "support/sandbox.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

QStringList logTexts(const QString &path)
{
    static const QRegularExpression prefix(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - "));
    QString content = Sandbox::readFile(path);
    if (content.isEmpty())
        return {};
    EXPECT_TRUE(content.endsWith(QLatin1String("\r\n"))) << content.toStdString();
    // With the final "\r\n" left on, split would yield an empty last line, which fails the prefix
    // check.
    content.chop(2);
    QStringList texts;
    for (const QString &line : content.split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch m = prefix.match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        texts.append(line.mid(m.capturedLength()));
    }
    return texts;
}

QStringList installLogLines() { return logTexts(InstallLog::currentPath()); }
