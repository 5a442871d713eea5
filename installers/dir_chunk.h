#pragma once

#include "package/chunk.h"

class CompositeFile;
class InstallProgressNotifier;

// One directory of the update (chunk type 16), created with its parents.
class DirChunk : public Chunk
{
public:
    explicit DirChunk(InstallProgressNotifier *notifier);

    // Consumes the chunk.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context);
    // Reads nothing: the phase skips the chunk.
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
};
