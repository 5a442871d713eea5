#pragma once

// Bodies of the chunk kinds whose layout every test folder writes alike.

#include <QByteArray>
#include <QString>

// digest, condition index, name, content
QByteArray scriptBody(const QString &name, const QByteArray &content, qint16 condition = -1);

// digest, content
QByteArray sysFileBody(const QByteArray &content);

// digest (unused), u32 (unused), condition index, archive path, archive
QByteArray tarBody(const QString &archivePath, const QByteArray &archive, qint16 condition = -1);
