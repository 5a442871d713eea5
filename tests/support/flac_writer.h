#pragma once

#include <QByteArray>

#include <FLAC++/encoder.h>

// A FLAC encoder that collects the stream in memory.
class MemoryFlacEncoder : public FLAC::Encoder::Stream
{
public:
    QByteArray bytes;

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t count, uint32_t,
                                                    uint32_t) override;
};

// A mono 16-bit 44.1 kHz stream whose decoded samples, little-endian, are
// the content (an odd last byte is left out); empty when encoding fails.
QByteArray monoFlacStream(const QByteArray &content);
