#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class BuildClock;

#include <sys/stat.h>

// The elements of a source tree for a tar chunk, in archive order (a
// directory before its contents, names sorted), with the listing and MD5
// list the installer checks the extracted tree against.
class TarTree
{
public:
    struct Element {
        QString name;       // archive name: "./", "./dir/", "./dir/file"
        QString sourcePath; // on disk
        struct stat info {};
        QString linkTarget;
        QString user;       // owner and group names; empty when the system has none
        QString group;
        QByteArray md5;     // regular files
    };

    // postTar, when not empty, is added as "./post_tar.sh", executable.
    [[nodiscard]] bool scan(const QString &root, const QString &postTar);
    // Gives every element these owners (names may be empty: ids only).
    void setOwners(uid_t uid, gid_t gid, const QString &user, const QString &group);
    // Hashes every regular file (a separate pass: the lists precede the files).
    [[nodiscard]] bool hashFiles();

    const QList<Element> &elements() const { return items; }
    // "tar tv"-style lines: type and mode, owner/group, size, date, time, name.
    QByteArray listing(const BuildClock &clock) const;
    // "md5sum" lines, names relative to the destination directory.
    QByteArray md5List() const;
    quint64 regularBytes() const;
    QString errorString() const { return error; }

private:
    bool add(const QString &name, const QString &path);
    bool walk(const QString &dir, const QString &prefix);

    QList<Element> items;
    QString error;
};
