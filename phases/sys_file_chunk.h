#pragma once

#include "package/chunk.h"

#include <QCoreApplication>
#include <QString>

// System-file chunks (types 2 to 14): digest and plain payload; the
// sub-type fixes the file name, the install phase the directory.
class SysFileChunk : public Chunk
{
    Q_DECLARE_TR_FUNCTIONS(SysFileChunk)
public:
    SysFileChunk(int type, InstallProgressNotifier *notifier);

    // Writes the file into context.path; every file but the user kernel
    // then replaces the old one atomically.
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
    // Gives the user kernel its final name in the directory.
    [[nodiscard]] bool commit(const QString &directory) override;
    // Marks the partition of context.path for a user kernel.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context);
    bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);

    // "/uImage", "/ramdisk.gz", ... for codes 2 to 14, "" otherwise.
    static QString fileName(int subType);
    // "service kernel", "MLO", ... for codes 6 to 14, "" otherwise.
    static QString logName(int subType);
};
