#pragma once

#include "package/chunk.h"
#include "package/chunk_index.h"
#include "package/composite_file.h"
#include "core/partition_table.h"

// The walk over a package's chunks that every phase makes, from the first
// header after the lead-in to the end of the stream.
namespace ChunkWalk {

// What a phase did with one chunk: left it for the walk to skip, read it
// whole itself, read it whole and needs no further chunk, or failed on it.
enum class Step { Skip, Consumed, Done, Failed };

inline Step afterCount(bool ok) { return ok ? Step::Skip : Step::Failed; }
inline Step afterConsume(bool ok) { return ok ? Step::Consumed : Step::Failed; }

// Calls handler(type) for each chunk, the stream on its body and
// context.chunkSize set; ok is false when the handler failed on one. The
// headers come from the package's index once a walk has read them.
// context.landings serves the file chunks of this walk: a file chunk only
// writes regular files, so the directories stay as walked until a chunk of
// another kind (a link, a tar, a script) comes, and then they are walked anew.
template <typename Handler>
void walkChunks(CompositeFile &package, ChunkIndex &index, ExtractionContext &context, Handler handler, bool &ok)
{
    ok = true;
    if (!package.seek(PackageLeadInSize))
        return;
    LandingCache landings;
    struct Lend {
        ExtractionContext &context;
        ~Lend()
        {
            context.landings = nullptr;
            context.index = nullptr;
        }
    } lend{context};
    context.landings = &landings;
    context.index = &index;
    quint32 type = 0;
    quint32 size = 0;
    bool found = index.readHeader(package, type, size);
    while (found) {
        context.chunkSize = size;
        if (type != FILE_CHUNK)
            landings.clear();
        const Step step = handler(type);
        if (type != FILE_CHUNK)
            landings.clear();
        if (step == Step::Failed) {
            ok = false;
            return;
        }
        if (step == Step::Done)
            return;
        if (step == Step::Skip)
            found = index.readHeaderAt(package, package.pos() + size + fillSize(size), type, size);
        else
            found = index.readHeader(package, type, size);
    }
}

} // namespace ChunkWalk
