#pragma once

// Readable gtest output for Qt texts.

#include <QString>
#include <QStringList>

#include <ostream>
#include <string>

inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

// One line per entry, for comparisons whose failure shows the lines.
inline std::string joined(const QStringList &lines) { return lines.join(QLatin1Char('\n')).toStdString(); }
