#include "package/chunk_index.h"

#include "package/chunk.h"
#include "package/composite_file.h"
#include "package/chunk_framing.h"

#include <algorithm>

bool ChunkIndex::readHeader(CompositeFile &package, quint32 &type, quint32 &size)
{
    const qint64 offset = package.pos();
    // Walks go forward, so the entry after the last one found is nearly always the one.
    if (next >= entries.size() || entries[next].offset != offset) {
        const auto at = std::lower_bound(entries.begin(), entries.end(), offset,
                                         [](const Entry &e, qint64 o) { return e.offset < o; });
        next = size_t(at - entries.begin());
    }
    if (offset >= 0 && next < entries.size() && entries[next].offset == offset) {
        const Entry &known = entries[next++];
        if (!known.present)
            return false;
        type = known.type;
        size = known.size;
        return package.seek(offset + ChunkHeaderSize);
    }
    const bool present = Chunk::readChunkHeader(package, type, size);
    if (offset >= 0)
        entries.insert(entries.begin() + qsizetype(next++), Entry{offset, present ? type : 0, present ? size : 0, present});
    return present;
}

void ChunkIndex::clear()
{
    entries.clear();
    next = 0;
}
