#pragma once

#include "tools/payload_sink.h"

#include <QByteArray>
#include <QString>

#include <memory>

// Encodes raw 16-bit little-endian mono samples as a FLAC stream (libFLAC++)
// whose decoding gives back exactly those bytes.
class FlacPayloadEncoder : public PayloadSink
{
public:
    explicit FlacPayloadEncoder(PayloadSink &next);
    ~FlacPayloadEncoder() override;

    // Must be called before the first write.
    [[nodiscard]] bool start(quint64 totalBytes);
    [[nodiscard]] bool write(const char *data, qint64 size) override;
    // Fails on an odd number of input bytes.
    [[nodiscard]] bool finish() override;
    QString errorString() const { return error; }

private:
    class Encoder;
    std::unique_ptr<Encoder> encoder;
    QByteArray carry; // an odd byte waiting for its partner
    QString error;
};
