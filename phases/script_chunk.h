#pragma once

#include "package/chunk.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>

class BodyReader;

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
    // The body's fields, in their order; the script's content follows them.
    struct Fields {
        QByteArray digest; // empty until read whole
        qint16 condition = -1;
        QString name;
    };

    explicit ScriptChunk(InstallProgressNotifier *notifier);

    // Reads the fields of one body; what was read before a failure stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &reader, Fields &out);

    int entryCount() override;
    // Writes the script into context.path, checks it and makes it executable.
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;
    // Adds twice the content size (extraction and run); leaves the package where it was.
    bool countBytesToProcess(CompositeFile &package, ExtractionContext &context) override;

    const QList<ScriptEntry> &scriptEntries() const { return entries; }

    // A name from the package that can only name a file inside the script directory.
    static bool isPlainFileName(const QString &name);

private:
    QList<ScriptEntry> entries;
};
