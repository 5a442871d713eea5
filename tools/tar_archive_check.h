#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class CompositeFile;

// Reads a tar chunk's archive in place (libarchive, as the installer does)
// and checks what the installer will check after extracting it: every
// line of the "_md5" list against the member's data, and every element of
// the "_tart" listing against the members.
class TarArchiveCheck
{
public:
    // archivePath is the chunk's destination directory + "/" + file name.
    [[nodiscard]] bool check(CompositeFile &package, qint64 offset, qint64 size, const QString &archivePath);
    QStringList problems() const { return found; }

    // One line of an md5sum list; false when it has not the form md5sum writes.
    [[nodiscard]] static bool parseDigestLine(const QByteArray &line, QByteArray &md5, QString &name);

private:
    QStringList found;
};
