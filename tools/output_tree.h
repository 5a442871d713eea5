#pragma once

#include "core/unique_fd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

// Writes below one directory and nowhere else. Every path is resolved one
// component at a time from the directory's descriptor without following a
// symbolic link, so that no link (planted beforehand, or just written from a
// package) carries a write out of the tree, and only a regular file of our
// own making is ever opened for writing: a FIFO or device in the way is
// refused, never opened. Paths are relative to the root ("rootfs/opt/x");
// ".." is refused.
class OutputTree
{
public:
    // What an entry receives; negative: left as created.
    struct Attributes {
        int mode = -1;
        qint64 uid = -1;
        qint64 gid = -1;
        qint64 mtime = -1; // seconds since the epoch
    };

    // A regular file being written under a temporary name beside its own,
    // put in place by commit().
    class NewFile
    {
    public:
        NewFile() = default;
        NewFile(NewFile &&) = default;
        NewFile &operator=(NewFile &&) = default;
        ~NewFile();
        [[nodiscard]] bool write(QByteArrayView bytes, QString &error);

    private:
        friend class OutputTree;
        UniqueFd parent{-1};
        UniqueFd fd{-1};
        QByteArray name;
        QByteArray temporary;
        QString path;
    };

    // Makes the root (and its parents) when missing.
    [[nodiscard]] bool open(const QString &root, QString &error);

    // The components of a relative path; false for "..", an empty path or a NUL.
    [[nodiscard]] static bool split(const QString &path, QStringList &parts, QString &error);

    // The directory and its missing parents; an existing directory is kept.
    [[nodiscard]] bool makeDirectory(const QString &path, QString &error);
    [[nodiscard]] bool setDirectoryAttributes(const QString &path, const Attributes &attributes, QString &error);

    [[nodiscard]] bool createFile(const QString &path, NewFile &file, QString &error);
    // Applies the attributes and renames the file into place, replacing a
    // regular file or a link there.
    [[nodiscard]] bool commit(NewFile &file, const Attributes &attributes, QString &error);

    // The link with exactly this text; never followed. Replaces a regular
    // file or a link there.
    [[nodiscard]] bool makeSymlink(const QString &path, const QString &target, const Attributes &attributes,
                                   QString &error);
    // A second name for a regular file already in the tree.
    [[nodiscard]] bool makeHardLink(const QString &path, const QString &existing, QString &error);

private:
    // The directory holding the last component, made on the way with `create`.
    bool parentOf(const QString &path, bool create, UniqueFd &parent, QByteArray &name, QString &error);
    // Room for a new entry called name in parent: a regular file or a link
    // there goes, anything else is refused.
    bool clearFor(int parent, const QByteArray &name, const QString &path, QString &error);

    UniqueFd root{-1};
};
