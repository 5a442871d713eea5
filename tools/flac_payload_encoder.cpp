/*
 * Pairs incoming bytes into 16-bit samples, feeds them to libFLAC++ and passes the encoded bytes
 * on to the next sink. The caller runs start(), any number of write() calls and then finish(),
 * which flushes what the encoder still holds. Encoded output comes back through a callback inside
 * those calls, so a failing sink shows up as a failed encoder call.
 */
#include "tools/flac_payload_encoder.h"

#include <FLAC++/encoder.h>

#include <vector>

class FlacPayloadEncoder::Encoder : public FLAC::Encoder::Stream
{
public:
    explicit Encoder(PayloadSink &next) : next(next) {}

protected:
    ::FLAC__StreamEncoderWriteStatus write_callback(const FLAC__byte buffer[], size_t bytes, uint32_t,
                                                    uint32_t) override
    {
        return next.write(reinterpret_cast<const char *>(buffer), qint64(bytes))
            ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
            : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }

private:
    // Not owned: the sink must outlive the encoder.
    PayloadSink &next;
};

namespace {

// Any valid rate will do: the installer writes the samples back as raw data.
constexpr uint32_t SampleRate = 44100;

} // namespace

FlacPayloadEncoder::FlacPayloadEncoder(PayloadSink &next) : encoder(std::make_unique<Encoder>(next)) {}

// Defined here because unique_ptr can delete Encoder only where the class is complete.
FlacPayloadEncoder::~FlacPayloadEncoder() = default;

bool FlacPayloadEncoder::start(quint64 totalBytes)
{
    if (totalBytes % 2 != 0) {
        error = QStringLiteral("FLAC needs 16-bit samples, but the file has an odd length (%1 bytes)").arg(totalBytes);
        return false;
    }
    // The settings must come before init(), which refuses later changes. One mono sample is two
    // bytes, hence the division.
    bool ok = encoder->is_valid() && encoder->set_channels(1) && encoder->set_bits_per_sample(16)
        && encoder->set_sample_rate(SampleRate) && encoder->set_compression_level(5)
        && encoder->set_total_samples_estimate(totalBytes / 2);
    ok = ok && encoder->init() == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    if (!ok)
        error = QStringLiteral("the FLAC encoder cannot start: ") + QString::fromLatin1(encoder->get_state().as_cstring());
    return ok;
}

bool FlacPayloadEncoder::write(const char *data, qint64 size)
{
    std::vector<FLAC__int32> samples;
    // The extra slot covers a carried byte: with one waiting, 3 new bytes make 2 samples.
    samples.reserve(size_t(size / 2 + 1));
    qint64 i = 0;
    if (!carry.isEmpty() && size > 0) {
        // The quint8 casts stop sign extension and qint16 restores the sign: bytes FE FF give
        // 0xFFFE, which is -2.
        samples.push_back(FLAC__int32(qint16(quint16(quint8(carry.at(0))) | quint16(quint8(data[0])) << 8)));
        carry.clear();
        i = 1;
    }
    for (; i + 1 < size; i += 2)
        samples.push_back(FLAC__int32(qint16(quint16(quint8(data[i])) | quint16(quint8(data[i + 1])) << 8)));
    if (i < size)
        carry.append(data[i]);
    if (samples.empty())
        return true;
    if (!encoder->process_interleaved(samples.data(), uint32_t(samples.size()))) {
        error = QStringLiteral("FLAC encoding failed: ") + QString::fromLatin1(encoder->get_state().as_cstring());
        return false;
    }
    return true;
}

bool FlacPayloadEncoder::finish()
{
    // start() checks only the announced length; this catches an odd count of bytes really written.
    if (!carry.isEmpty()) {
        error = QStringLiteral("FLAC needs 16-bit samples, but the file has an odd length");
        return false;
    }
    if (!encoder->finish()) {
        error = QStringLiteral("FLAC encoding failed: ") + QString::fromLatin1(encoder->get_state().as_cstring());
        return false;
    }
    return true;
}
