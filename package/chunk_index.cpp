/*
 * Remembers headers and leading fields in two vectors sorted by offset, each with a cursor that
 * spares a forward walk the search. When the cursor does not match, a binary search places it; a
 * header still unknown is read from the package and inserted there, which keeps the order. What is
 * kept holds for one package's bytes only, so clear has to run before another is walked.
 */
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
    // next is the insertion point the search found. With entries at 16 and 60, a header at 40 goes
    // in at index 1 and next becomes 2, the entry at 60. A negative offset means the package has
    // no position, so nothing is stored.
    if (offset >= 0)
        entries.insert(entries.begin() + qsizetype(next++), Entry{offset, present ? type : 0, present ? size : 0, present});
    return present;
}

bool ChunkIndex::readHeaderAt(CompositeFile &package, qint64 at, quint32 &type, quint32 &size)
{
    // A remembered end of stream is not taken here; it goes through readHeader, which returns
    // false for it.
    if (next < entries.size() && entries[next].offset == at && entries[next].present) {
        // A walk read this header before, so the seek to it worked and the one past it does too.
        const Entry &known = entries[next++];
        type = known.type;
        size = known.size;
        return package.seek(at + ChunkHeaderSize);
    }
    (void)package.seek(at); // an over-long body leaves us after its header
    return readHeader(package, type, size);
}

const ChunkIndex::LeadingFields *ChunkIndex::leadingFields(qint64 bodyOffset)
{
    if (nextKept >= kept.size() || kept[nextKept].offset != bodyOffset) {
        const auto at = std::lower_bound(kept.begin(), kept.end(), bodyOffset,
                                         [](const Kept &k, qint64 o) { return k.offset < o; });
        nextKept = size_t(at - kept.begin());
    }
    // The pointer leads into kept, so the next keepLeadingFields or clear may invalidate it.
    if (nextKept < kept.size() && kept[nextKept].offset == bodyOffset)
        return &kept[nextKept++].fields;
    return nullptr;
}

void ChunkIndex::keepLeadingFields(qint64 bodyOffset, LeadingFields fields)
{
    const auto at = std::lower_bound(kept.begin(), kept.end(), bodyOffset,
                                     [](const Kept &k, qint64 o) { return k.offset < o; });
    if (at != kept.end() && at->offset == bodyOffset)
        return;
    // Worked out before the insert, which invalidates at. The cursor lands after the new element,
    // where a forward walk looks next.
    nextKept = size_t(at - kept.begin()) + 1;
    kept.insert(at, Kept{bodyOffset, std::move(fields)});
}

void ChunkIndex::clear()
{
    entries.clear();
    next = 0;
    kept.clear();
    nextKept = 0;
}
