#pragma once

#include "package/chunk.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

struct ChunkEntry;

// A tar chunk: a whole tree as one tar archive (plain, gzip or bzip2) plus
// its destination directory. The archive carries a listing member
// ("<base>_tart") and an MD5 checklist ("<base>_md5") that describe the tree.
class TarChunk : public Chunk
{
public:
    explicit TarChunk(InstallProgressNotifier *notifier);
    ~TarChunk() override;

    int entryCount() override;
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;

    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool computeRequiredSpace(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);

    // The archive file name without ".tar", ".tar.bz2" or ".tar.gz".
    static QString baseOf(const QString &fileName);
    // Splits one listing line into its fields; fewer than six means invalid.
    static QStringList splitListingLine(const QString &line);

private:
    struct Head;
    [[nodiscard]] bool readHead(CompositeFile &package, ExtractionContext &context, Head &head);

    std::unique_ptr<QList<ChunkEntry>> entries;
};
