#pragma once

#include "package/chunk.h"

class CompositeFile;
class InstallProgressNotifier;

// One regular file of the update (chunk type 17). The three counting walks
// leave the package where the body starts; install consumes the chunk.
class FileChunk : public Chunk
{
public:
    explicit FileChunk(InstallProgressNotifier *notifier);

    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool computeRequiredSpace(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
};
