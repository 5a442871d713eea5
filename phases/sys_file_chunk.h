#pragma once

#include "package/chunk.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

class BodyReader;

// System-file chunks (types 2 to 14): digest and plain payload; the
// sub-type fixes the file name, the install phase the directory.
class SysFileChunk : public Chunk
{
    Q_DECLARE_TR_FUNCTIONS(SysFileChunk)
public:
    struct Fields {
        QByteArray digest;
    };

    SysFileChunk(int type, InstallProgressNotifier *notifier);

    // The types this class installs.
    static bool isSysFileType(int type) { return type >= UPDATE_KERNEL_CHUNK && type <= USER_KERNEL_CHUNK; }
    // The update launcher's own files: this installer never extracts them.
    static bool isLauncherFileType(int type) { return type >= UPDATE_KERNEL_CHUNK && type <= UPDATE_APP_CONFIG_CHUNK; }
    // The system files this installer extracts (and counts in the progress).
    static bool isInstalledSysFileType(int type) { return isSysFileType(type) && !isLauncherFileType(type); }
    // Reads the fields of one body (the digest in front of the payload).
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out);

    // Writes the file into context.path; every file but the user kernel
    // then replaces the old one atomically.
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
    // Gives the user kernel its final name in the directory.
    [[nodiscard]] bool commit(const QString &directory) override;
    // Marks the partition of context.path for a user kernel.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context) override;
    // Adds the file's size, except for the update launcher's own files.
    bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;

    // "/uImage", "/ramdisk.gz", ... for codes 2 to 14, "" otherwise.
    static QString fileName(int subType);
    // "service kernel", "MLO", ... for codes 6 to 14, "" otherwise.
    static QString logName(int subType);
};
