#pragma once

#include "tools/payload_sink.h"

#include <QByteArray>
#include <QString>

#include <functional>

class VolumeOutput;

// Frames chunks on a package output: header (type, body size), body, fill.
// The body size and fields known only at the end (digests) are patched in
// when the chunk ends, so payloads stream straight to the output.
class ChunkWriter : public PayloadSink
{
public:
    explicit ChunkWriter(VolumeOutput &output) : output(output) {}

    // The 16-byte lead-in (zeros: the installer never reads it).
    [[nodiscard]] bool writeLeadIn();
    [[nodiscard]] bool begin(quint32 type);
    [[nodiscard]] bool write(const char *data, qint64 size) override;
    [[nodiscard]] bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
    // Body bytes straight from a file; see VolumeOutput::copyFrom.
    [[nodiscard]] qint64 copyFrom(int source, const QString &sourceName, qint64 offset, qint64 size,
                                  const std::function<void(qint64)> &copied);
    // Offset of the next body byte from the start of the body.
    qint64 bodyPos() const;
    // Offset in the package of a byte of the current chunk's body.
    qint64 packageOffset(qint64 bodyOffset) const;
    // Overwrites body bytes already written.
    [[nodiscard]] bool patch(qint64 bodyOffset, const QByteArray &bytes);
    // Fails when the body exceeds the 32-bit size field.
    [[nodiscard]] bool end();
    // A whole chunk at once.
    [[nodiscard]] bool writeChunk(quint32 type, const QByteArray &body);

    qint64 chunkOffset() const { return chunkStart; }
    QString errorString() const;

private:
    VolumeOutput &output;
    qint64 chunkStart = -1;
    QString error;
};
