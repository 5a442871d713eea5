#pragma once

#include "installers/install_attributes.h"
#include "package/chunk.h"

#include <QByteArray>
#include <QString>

class BodyReader;

class CompositeFile;
class InstallProgressNotifier;

// One regular file of the update (chunk type 17). The three counting walks
// leave the package where the body starts; install consumes the chunk.
class FileChunk : public Chunk
{
public:
    // The body's fields, in their order; the payload follows them.
    struct Fields {
        QByteArray digest; // empty until read whole
        InstallAttributes attributes;
        quint32 installedSize = 0;
        quint8 processing = 0;
        QString destination;
        QString date; // "MM/dd/yyyy"
        QString time; // "hh:mm"

        int compression() const { return processing & 0x0f; }
        int cipher() const { return processing >> 4; }
    };
    // How much of the body a reader needs: the counting walks stop early.
    enum class Through { InstalledSize, Destination, All };

    explicit FileChunk(InstallProgressNotifier *notifier);

    // Reads the fields of one body; what was read before a failure stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out, Through through = Through::All);

    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context) override;
    [[nodiscard]] bool computeRequiredSpace(CompositeFile &package, ExtractionContext &context) override;
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
};
