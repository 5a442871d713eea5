#pragma once

#include "package/chunk.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class BodyReader;
struct ChunkEntry;

// A tar chunk: a whole tree as one tar archive (plain, gzip or bzip2) plus
// its destination directory. The archive carries a listing member
// ("<base>_tart") and an MD5 checklist ("<base>_md5") that describe the tree.
class TarChunk : public Chunk
{
public:
    // The body's fields, in their order; the archive follows them.
    struct Fields {
        QByteArray digest;
        quint32 listedSize = 0; // what the packaging tool recorded; the installer counts for itself
        qint16 condition = -1;
        QString archivePath;
    };

    explicit TarChunk(InstallProgressNotifier *notifier);
    ~TarChunk() override;

    // Reads the fields of one body; what was read before a failure stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out);

    int entryCount() override;
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;

    // Each consumes the chunk.
    [[nodiscard]] bool checkWriteRequest(CompositeFile &package, ExtractionContext &context) override;
    [[nodiscard]] bool computeRequiredSpace(CompositeFile &package, ExtractionContext &context) override;
    [[nodiscard]] bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;
    bool consumes(ChunkOperation operation) const override;

    // The archive file name without ".tar", ".tar.bz2" or ".tar.gz".
    static QString baseOf(const QString &fileName);
    // Splits one listing line into its fields; fewer than six means invalid.
    static QStringList splitListingLine(const QString &line);

private:
    struct Head;
    [[nodiscard]] bool readHead(CompositeFile &package, ExtractionContext &context, Head &head);

    std::unique_ptr<QList<ChunkEntry>> entries;
};
