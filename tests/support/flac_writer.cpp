/*
 * Encodes raw bytes as a mono 16-bit FLAC stream in memory; the encoder hands its output to
 * write_callback, which collects it in bytes.
 */
#include "support/flac_writer.h"

#include <vector>

::FLAC__StreamEncoderWriteStatus MemoryFlacEncoder::write_callback(const FLAC__byte buffer[], size_t count,
                                                                   uint32_t, uint32_t)
{
    bytes.append(reinterpret_cast<const char *>(buffer), qsizetype(count));
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

QByteArray monoFlacStream(const QByteArray &content)
{
    // Two bytes make one sample, so an odd last byte is dropped.
    std::vector<FLAC__int32> samples(size_t(content.size() / 2));
    // The low byte comes first: 0x01 0x80 becomes 0x8001, or -32767 as a signed sample.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qint16(quint8(content[int(2 * i)]) | (quint8(content[int(2 * i + 1)]) << 8));
    MemoryFlacEncoder encoder;
    encoder.set_channels(1);
    encoder.set_bits_per_sample(16);
    encoder.set_sample_rate(44100);
    encoder.set_compression_level(5);
    if (encoder.init() != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return {};
    // finish() flushes what the encoder still holds, so bytes is complete only after it.
    if (!encoder.process_interleaved(samples.data(), unsigned(samples.size())) || !encoder.finish())
        return {};
    return encoder.bytes;
}
