#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>

class ArchiveRangeReader;
class CompositeFile;
struct archive;

// One member of a tar chunk's archive as the archive records it.
struct TarMember {
    enum Type { Directory, File, Symlink, HardLink, Other };
    QString name;       // as stored, e.g. "./pages/one.txt"
    QString path;       // the same without "./" and trailing "/": "pages/one.txt"; empty for the root
    Type type = Other;
    QString linkTarget; // a symbolic link's text, or the member a hard link names
    quint32 mode = 0;   // permission bits
    qint64 uid = 0;
    qint64 gid = 0;
    qint64 mtime = 0;
    bool hasMtime = false;
    qint64 size = 0;
    QString typeName() const; // "directory", "file", "link", "hard link", "FIFO", ...
    QString otherTypeName;
};

// Walks the members of a tar chunk's archive in place, straight from the
// package (libarchive through the installer's range reader).
class TarMemberReader
{
public:
    TarMemberReader(CompositeFile &package, qint64 offset, qint64 size);
    ~TarMemberReader();
    TarMemberReader(const TarMemberReader &) = delete;
    TarMemberReader &operator=(const TarMemberReader &) = delete;

    [[nodiscard]] bool open(QString &error);
    // The next member; false at the end (error empty) or when the archive is
    // damaged (error set).
    [[nodiscard]] bool next(TarMember &member, QString &error);
    // The current member's data, block by block; a member whose data is not
    // read is passed over.
    using Sink = std::function<bool(QByteArrayView block, QString &sinkError)>;
    [[nodiscard]] bool readData(const Sink &sink, QString &error);

private:
    struct ArchiveReadFree {
        void operator()(struct archive *a) const;
    };
    std::unique_ptr<ArchiveRangeReader> range;
    std::unique_ptr<struct archive, ArchiveReadFree> reader;
};
