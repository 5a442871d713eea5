#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <initializer_list>
#include <string>
#include <vector>

// Where one chunk lies in a package's bytes.
struct ChunkSpan {
    qint64 offset = 0; // of the chunk header
    quint32 type = 0;
    quint32 size = 0;
};

// Every chunk header from the end of the lead-in on, as the framing lays them out.
QList<ChunkSpan> chunksOf(const QByteArray &package);
// The chunks of some types, in stream order.
QList<ChunkSpan> chunksOfTypes(const QList<ChunkSpan> &chunks, std::initializer_list<quint32> types);

// One damaged form of a package.
struct Variant {
    enum Kind { Truncate, SetByte, SetSize };
    Kind kind = Truncate;
    qint64 offset = 0; // Truncate: the length kept; SetByte: the byte; SetSize: the chunk header
    quint32 value = 0; // SetByte: the new byte; SetSize: the new body size

    QByteArray apply(const QByteArray &package) const;
    std::string name() const;
};

// Every chunk start and the end of the package, 1 to 9 bytes either side,
// and some lengths at random.
std::vector<Variant> truncations(const QByteArray &package, const QList<ChunkSpan> &chunks);
// Every byte of one chunk's header set to 0x00, 0xFF and its value + 1; each
// of the first 64 bytes of its body set to one of them in turn.
std::vector<Variant> byteChangesIn(const QByteArray &package, const ChunkSpan &chunk);
// The same for each of the chunks, in turn.
std::vector<Variant> byteChangesIn(const QByteArray &package, const QList<ChunkSpan> &chunks);
// Bytes past the first 64 of each body, where the payloads lie, and in the lead-in.
std::vector<Variant> sampledByteChanges(const QByteArray &package, const QList<ChunkSpan> &chunks);
// Every third byte of each chunk's first 64 body bytes, where its names and
// paths lie, if printable, set in turn to LF, CR, ESC and DEL.
std::vector<Variant> controlCharacters(const QByteArray &package, const QList<ChunkSpan> &chunks);
// The length word of each zlib block record in the chunks' bodies made to
// declare far more than a block holds (a decompression bomb), or less.
std::vector<Variant> blockLengthChanges(const QByteArray &package, const QList<ChunkSpan> &chunks);
// Each chunk's declared size set to 0, 1, one less, one more and two huge values.
std::vector<Variant> sizeChanges(const QList<ChunkSpan> &chunks);
