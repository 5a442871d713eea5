#pragma once

#include <FLAC++/decoder.h>

class FlacSharedBuffer;

// libFLAC++ stream decoder fed from the shared byte ring; decoded frames go
// to the shared sample queue.
class FlacDecoder : public FLAC::Decoder::Stream
{
public:
    explicit FlacDecoder(FlacSharedBuffer &buffer);

    [[nodiscard]] bool initialise();
    [[nodiscard]] bool decode();

protected:
    ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t *bytes) override;
    ::FLAC__StreamDecoderWriteStatus write_callback(const ::FLAC__Frame *frame,
                                                    const FLAC__int32 *const buffer[]) override;
    void error_callback(::FLAC__StreamDecoderErrorStatus status) override;

private:
    FlacSharedBuffer &sharedBuffer;
    bool errorSeen = false;
};
