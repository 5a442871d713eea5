#pragma once

#include "tools/package_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// What a package manifest describes: the header and, in document order,
// the chunks to write. Source paths are absolute (resolved against the
// manifest's directory by the reader).
struct ManifestEntry {
    enum Kind { Script, SysFile, Dir, File, Link, Tar };
    enum TarCompression { TarPlain, TarGzip, TarBzip2 };

    Kind kind = File;
    int line = 0;         // in the manifest, for messages
    QString source;       // script, system file, file: a file; tar: a directory
    QString destination;  // script: its name; dir, file: the path; link: the link path; tar: the directory
    QString target;       // link target; tar: the archive file name
    int sysFileType = 0;  // ChunkType code 2 to 14

    quint16 uid = 0;
    quint16 gid = 0;
    // ext3 permission bits, 0xFFFF to leave the mode alone, or the FAT flags
    // in the high byte; taken from the source file when hasMode is false.
    quint16 mode = 0;
    bool hasMode = false;
    qint16 condition = -1;

    QString date;         // file: "MM/dd/yyyy", from the source's mtime when empty
    QString time;         // file: "hh:mm"
    int compression = 0;  // file: CompressionType
    int cipher = 0;       // file: CipherType
    TarCompression tarCompression = TarPlain;
    QString postTar;      // tar: optional script stored as "post_tar.sh"
    // tar: every member is owned by uid:gid, named user and group ("root"
    // for id 0 when empty), unless the source's own owners are kept.
    bool preserveOwners = false;
    QString user;
    QString group;
    bool checkTarget = false;
};

struct Manifest {
    QString path;     // the manifest file
    QByteArray xml;   // its bytes, carried as the XML chunk
    HeaderSpec header;
    int headerLine = 0;
    QList<ManifestEntry> entries;
};
