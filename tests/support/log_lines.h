#pragma once

#include <QString>
#include <QStringList>

// The texts of the log file at path, without their "yyyy/MM/dd hh:mm:ss - "
// prefix. Each line must carry the prefix and end in "\r\n" (a test failure
// otherwise); a missing or empty file has no texts.
QStringList logTexts(const QString &path);

// The same for the install log that is open now.
QStringList installLogLines();
