#pragma once

#include "package/header_chunk.h"
#include "package/package_integrity.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class CompositeFile;

// The chunks of a package as the installer's walks see them, with the
// fixed fields of each body; read through CompositeFile and BodyReader.
struct ChunkRecord {
    qint64 offset = 0;     // of the chunk header
    quint32 type = 0;
    quint32 size = 0;      // body size
    bool complete = true;  // the body lies within the package
    bool fieldsValid = true; // the fixed fields fit the body
    QString name;          // destination, script name, link path, archive path
    QString target;        // link target
    QString date;
    QString time;
    int condition = -1;
    bool hasCondition = false;
    int compression = -1;  // file chunks
    int cipher = -1;
    quint16 uid = 0;
    quint16 gid = 0;
    quint16 mode = 0;
    bool hasAttributes = false;
    quint8 checkTarget = 0;
    qint64 installedSize = -1; // -1: not carried
    QByteArray digest;
    qint64 payloadOffset = -1; // absolute, in the package stream
    qint64 payloadSize = 0;
};

// The first header chunk, the one the installer takes.
struct HeaderRecord {
    bool found = false;
    bool valid = false;
    qint64 offset = 0;
    HeaderChunk::Fields fields; // as far as they were read
};

class PackageInventory
{
public:
    // Opens the package (one file or its ".001" first volume) and walks it.
    [[nodiscard]] bool read(const QString &path);
    [[nodiscard]] bool read(CompositeFile &package);
    // read(path), then `package` opened on the same path for the payloads;
    // the reason it cannot, and the damage found, are added to `problems`.
    [[nodiscard]] bool readAndOpen(const QString &path, CompositeFile &package, QStringList &problems);

    // What makes the package unreadable as a whole, one reason each: no or a
    // damaged header, a cut chunk, fields that do not fit, a cut chunk header.
    QStringList damage() const;

    QList<ChunkRecord> chunks;
    HeaderRecord header;
    QStringList volumes;
    qint64 totalSize = 0;
    qint64 trailingBytes = 0; // after the last whole chunk header: fewer than 8
    IntegrityReport integrity; // as recorded, not yet checked against the bytes
    QString error;

private:
    bool readChunks(CompositeFile &package);
};
