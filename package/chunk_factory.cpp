// Pkg::chunkFor: the one place that maps a chunk type to its class.
#include "package/pkg.h"

#include "installers/dir_chunk.h"
#include "installers/file_chunk.h"
#include "installers/link_chunk.h"
#include "installers/tar_chunk.h"
#include "package/header_chunk.h"
#include "phases/script_chunk.h"
#include "phases/sys_file_chunk.h"

namespace {

Chunk *createChunk(int type, InstallProgressNotifier *notifier)
{
    switch (type) {
    case HEADER_CHUNK:
        return new HeaderChunk();
    case SCRIPT_CHUNK:
        return new ScriptChunk(notifier);
    case DIR_CHUNK:
        return new DirChunk(notifier);
    case FILE_CHUNK:
        return new FileChunk(notifier);
    case LINK_CHUNK:
        return new LinkChunk(notifier);
    case TAR_CHUNK:
        return new TarChunk(notifier);
    default:
        if (type >= UPDATE_KERNEL_CHUNK && type <= USER_KERNEL_CHUNK)
            return new SysFileChunk(type, notifier);
        return nullptr;
    }
}

} // namespace

Chunk *Pkg::chunkFor(int type)
{
    if (type <= XML_CHUNK || type >= CHUNK_TYPE_COUNT)
        return nullptr;
    if (!chunks[type])
        chunks[type] = createChunk(type, notifier);
    return chunks[type];
}
