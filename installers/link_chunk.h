#pragma once

#include "installers/install_attributes.h"
#include "package/chunk.h"

#include <QString>

class BodyReader;
class CompositeFile;
class InstallProgressNotifier;
struct ChunkEntry;

// One symbolic link on the root file system (chunk type 18).
class LinkChunk : public Chunk
{
public:
    // The body's fields; mode is not carried (ModeUnchanged).
    struct Fields {
        InstallAttributes attributes;
        quint8 checkTarget = 0; // 1: the target must exist
        QString linkPath;
        QString target;
    };

    explicit LinkChunk(InstallProgressNotifier *notifier);

    // Reads the fields of one body; what was read before a failure stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out);
    // Where an absolute link target lies, as a path in the package's terms:
    // "/emmc/..." names the device root, "/rootfs/..." stays, and any other
    // absolute target lies below "/rootfs", the root of the running system.
    static QString absoluteTargetInPackage(const QString &target);

    // Consumes the chunk.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context) override;
    // Reads nothing: the phase skips the chunk.
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;
    bool consumes(ChunkOperation operation) const override;
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
};

// Checks that a symbolic link exists at linkPath (an on-disk path) and, when
// expectedTarget is not empty, that it resolves to it; with checkTarget the
// target must exist as well.
[[nodiscard]] bool verifyLink(const QString &linkPath, const QString &expectedTarget, bool checkTarget);

// Creates the link of `entry` (linkPath and destination as the chunk carries
// them) below EmmcRoot(), checks it, sets its owner and stamps a date.
[[nodiscard]] bool createLink(const ChunkEntry &entry, int dateTimeMode, bool checkTarget);
