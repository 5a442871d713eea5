#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The names in an "md5sum" check list, as md5sum reads them: GNU lines
// ("<32 hex digits>  name", "*" for binary, a leading "\" for escaped names)
// and tagged lines ("MD5 (name) = <hex>"). Other lines name nothing. Names
// are bytes, as md5sum opens them: a name need not be valid UTF-8.
namespace DigestList {

QList<QByteArray> namesInLine(const QByteArray &line);

// Checks that every name of the list at listPath is a regular file that
// resolves inside dir (or is missing, which md5sum reports itself), and adds
// up their sizes. On failure, problem says which name fails and why.
[[nodiscard]] bool checkNames(const QString &listPath, const QString &dir, qint64 &bytes, QString &problem);

// How long "md5sum" may take for that many bytes: a minute, and a second
// for every MiB (far slower than the instrument reads and hashes).
int timeLimitMs(qint64 bytes);

} // namespace DigestList
