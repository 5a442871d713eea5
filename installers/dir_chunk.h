#pragma once

#include "installers/install_attributes.h"
#include "package/chunk.h"

#include <QString>

class BodyReader;

class CompositeFile;
class InstallProgressNotifier;

// One directory of the update (chunk type 16), created with its parents.
class DirChunk : public Chunk
{
public:
    struct Fields {
        InstallAttributes attributes;
        QString destination;
    };

    explicit DirChunk(InstallProgressNotifier *notifier);

    // Reads the fields of one body; what was read before a failure stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out);

    // Consumes the chunk.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context) override;
    // Reads nothing: the phase skips the chunk.
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;
    bool consumes(ChunkOperation operation) const override;
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
};
