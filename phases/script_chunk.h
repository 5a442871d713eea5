#pragma once

#include "package/chunk.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

// One extracted script of the package.
struct ScriptEntry {
    QString path;
    int condition = -1; // negative: an ordinary script
    qint64 size = 0;
};

// Script chunks: digest, signed 16-bit condition index, file name and
// plain content. One object collects every script of the package in
// stream order.
class ScriptChunk : public Chunk
{
    Q_DECLARE_TR_FUNCTIONS(ScriptChunk)
public:
    explicit ScriptChunk(InstallProgressNotifier *notifier);

    int entryCount() override;
    // Writes the script into context.path, checks it and makes it executable.
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
    // Adds twice the content size (extraction and run); leaves the package where it was.
    bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);

    const QList<ScriptEntry> &scriptEntries() const { return entries; }

    // A name from the package that can only name a file inside the script directory.
    static bool isPlainFileName(const QString &name);

private:
    QList<ScriptEntry> entries;
};
