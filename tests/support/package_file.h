#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;
class PackageWriter;

// Writes the package to path and opens it in `package` with the stream at
// `offset`. A step that fails is a fatal test failure.
void openPackageFile(const PackageWriter &writer, const QString &path, CompositeFile &package, qint64 offset);

// Where the first chunk's body lies.
struct ChunkBodySpan {
    quint32 size = 0;  // the size its header declares
    qint64 start = 0;  // the stream position of the body
    qint64 end = 0;    // the next chunk's header: body and fill
};

// The same, then reads the first chunk's header, so that the stream is on
// that chunk's body.
void openFirstChunk(const PackageWriter &writer, const QString &path, CompositeFile &package, ChunkBodySpan &span);
