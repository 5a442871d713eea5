// Pkg::chunkFor: the one place that maps a chunk type to its class.
#include "package/pkg.h"

#include "installers/dir_chunk.h"
#include "installers/file_chunk.h"
#include "installers/link_chunk.h"
#include "installers/tar_chunk.h"
#include "package/header_chunk.h"
#include "phases/script_chunk.h"
#include "phases/sys_file_chunk.h"

#include <memory>

namespace {

// Sets scripts in the SCRIPT_CHUNK case alone. It points into the returned object without owning
// it, so it is valid only as long as the caller keeps that object.
std::unique_ptr<Chunk> createChunk(int type, InstallProgressNotifier *notifier, ScriptChunk *&scripts)
{
    switch (type) {
    case HEADER_CHUNK:
        return std::make_unique<HeaderChunk>();
    case SCRIPT_CHUNK: {
        auto made = std::make_unique<ScriptChunk>(notifier);
        scripts = made.get();
        return made;
    }
    case DIR_CHUNK:
        return std::make_unique<DirChunk>(notifier);
    case FILE_CHUNK:
        return std::make_unique<FileChunk>(notifier);
    case LINK_CHUNK:
        return std::make_unique<LinkChunk>(notifier);
    case TAR_CHUNK:
        return std::make_unique<TarChunk>(notifier);
    default:
        if (SysFileChunk::isSysFileType(type))
            return std::make_unique<SysFileChunk>(type, notifier);
        return nullptr;
    }
}

} // namespace

Chunk *Pkg::chunkFor(int type)
{
    // Checked before type indexes chunks. SIGNATURE_CHUNK is 20, equal to CHUNK_TYPE_COUNT, so it
    // gets null here too.
    if (type <= XML_CHUNK || type >= CHUNK_TYPE_COUNT)
        return nullptr;
    // Made on first request and then kept, so later calls for a type return the same object with
    // whatever state it holds.
    if (!chunks[type])
        chunks[type] = createChunk(type, notifier, scriptChunk);
    return chunks[type].get();
}
