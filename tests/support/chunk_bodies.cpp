/*
 * Assembles chunk bodies field by field in the order their reader expects. Script and system file
 * bodies carry the MD5 of their content, so tests wanting a mismatch build their own.
 */
#include "support/chunk_bodies.h"

#include "support/package_writer.h"

QByteArray scriptBody(const QString &name, const QByteArray &content, qint16 condition)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).i16(condition).cstring(name).bytes(content);
}

QByteArray sysFileBody(const QByteArray &content)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).bytes(content);
}

QByteArray tarBody(const QString &archivePath, const QByteArray &archive, qint16 condition)
{
    return BodyBuilder().digest(QByteArray(16, '\0')).u32(0).i16(condition).cstring(archivePath).bytes(archive);
}
