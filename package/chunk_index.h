#pragma once

#include <QString>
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
    // readHeader at offset next, where the walk goes past a chunk: one seek,
    // straight to the body, where the header there is known.
    [[nodiscard]] bool readHeaderAt(CompositeFile &package, qint64 next, quint32 &type, quint32 &size);

    // The leading fields of a file chunk's body, which three walks read
    // before the install does: parsed by the first, kept here for the others.
    struct LeadingFields {
        qint16 condition = -1;
        quint32 installedSize = 0;
        QString destination;
    };
    // Those of the body at bodyOffset, or null when no walk kept them.
    const LeadingFields *leadingFields(qint64 bodyOffset);
    void keepLeadingFields(qint64 bodyOffset, LeadingFields fields);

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
    struct Kept {
        qint64 offset;
        LeadingFields fields;
    };
    std::vector<Kept> kept; // in offset order, as the walks go
    size_t nextKept = 0;
};
