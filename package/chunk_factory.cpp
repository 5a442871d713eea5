// Pkg::chunkFor: the one place that maps a chunk type to its class.
#include "package/pkg.h"

#if __has_include("package/header_chunk.h")
#include "package/header_chunk.h"
#define VEX_HAVE_HEADER_CHUNK 1
#endif

#if __has_include("phases/script_chunk.h")
#include "phases/script_chunk.h"
#define VEX_HAVE_SCRIPT_CHUNK 1
#endif
#if __has_include("phases/sys_file_chunk.h")
#include "phases/sys_file_chunk.h"
#define VEX_HAVE_SYS_FILE_CHUNK 1
#endif
#if __has_include("installers/dir_chunk.h")
#include "installers/dir_chunk.h"
#define VEX_HAVE_DIR_CHUNK 1
#endif
#if __has_include("installers/file_chunk.h")
#include "installers/file_chunk.h"
#define VEX_HAVE_FILE_CHUNK 1
#endif
#if __has_include("installers/link_chunk.h")
#include "installers/link_chunk.h"
#define VEX_HAVE_LINK_CHUNK 1
#endif
#if __has_include("installers/tar_chunk.h")
#include "installers/tar_chunk.h"
#define VEX_HAVE_TAR_CHUNK 1
#endif

namespace {

Chunk *createChunk(int type, InstallProgressNotifier *notifier)
{
    (void)notifier;
    switch (type) {
#ifdef VEX_HAVE_HEADER_CHUNK
    case HEADER_CHUNK:
        return new HeaderChunk();
#endif
#ifdef VEX_HAVE_SCRIPT_CHUNK
    case SCRIPT_CHUNK:
        return new ScriptChunk(notifier);
#endif
#ifdef VEX_HAVE_DIR_CHUNK
    case DIR_CHUNK:
        return new DirChunk(notifier);
#endif
#ifdef VEX_HAVE_FILE_CHUNK
    case FILE_CHUNK:
        return new FileChunk(notifier);
#endif
#ifdef VEX_HAVE_LINK_CHUNK
    case LINK_CHUNK:
        return new LinkChunk(notifier);
#endif
#ifdef VEX_HAVE_TAR_CHUNK
    case TAR_CHUNK:
        return new TarChunk(notifier);
#endif
    default:
#ifdef VEX_HAVE_SYS_FILE_CHUNK
        if (type >= UPDATE_KERNEL_CHUNK && type <= USER_KERNEL_CHUNK)
            return new SysFileChunk(type, notifier);
#endif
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
