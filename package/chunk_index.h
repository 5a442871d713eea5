#pragma once

#include <QtGlobal>

#include <vector>

class CompositeFile;

// The chunk headers of one open package, each read from the package once.
// Every phase walks the chunk stream again; the bytes do not change while the
// package is open, so the header found at an offset (or the end found there)
// is remembered and the later walks take it from here instead of reading it.
class ChunkIndex
{
public:
    // As Chunk::readChunkHeader at the package's position: true with the
    // header and the package just after it, false where no whole header is.
    [[nodiscard]] bool readHeader(CompositeFile &package, quint32 &type, quint32 &size);
    // For a package opened anew.
    void clear();

private:
    struct Entry {
        qint64 offset;
        quint32 type;
        quint32 size;
        bool present; // false: the stream ends at this offset
    };
    // Entries in offset order; next is where the last walk stood.
    std::vector<Entry> entries;
    size_t next = 0;
};
