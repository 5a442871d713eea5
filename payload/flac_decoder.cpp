/*
 * Connects libFLAC++'s callbacks to the shared buffer. The decoder pulls compressed bytes through
 * read_callback and hands each decoded frame to write_callback, both of which may block on the
 * other threads. Stream errors are only noted in errorSeen, and initialise() must succeed before
 * decode().
 */
#include "payload/flac_decoder.h"

#include "payload/flac_shared_buffer.h"

#include <algorithm>
#include <climits>

FlacDecoder::FlacDecoder(FlacSharedBuffer &buffer) : sharedBuffer(buffer) {}

bool FlacDecoder::initialise()
{
    // The package's own digest checks the output; the stream's MD5 would only cost time.
    if (!set_md5_checking(false))
        return false;
    return init() == FLAC__STREAM_DECODER_INIT_STATUS_OK;
}

bool FlacDecoder::decode()
{
    const bool decoded = process_until_end_of_stream();
    // Both calls are made before the test, so finish() also runs after a failed decode.
    const bool finished = finish();
    // An error in the last frame has no later write callback to stop on.
    return decoded && finished && !errorSeen;
}

::FLAC__StreamDecoderReadStatus FlacDecoder::read_callback(FLAC__byte buffer[], size_t *bytes)
{
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    const int wanted = int(std::min<size_t>(*bytes, INT_MAX));
    const int got = sharedBuffer.popBytes(reinterpret_cast<char *>(buffer), wanted);
    if (got < 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = size_t(got);
    // popBytes() waits while input is open, so zero bytes can only mean the end.
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

::FLAC__StreamDecoderWriteStatus FlacDecoder::write_callback(const ::FLAC__Frame *frame,
                                                             const FLAC__int32 *const buffer[])
{
    if (errorSeen)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    return sharedBuffer.pushSamples(buffer, frame->header.blocksize) ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE
                                                                      : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void FlacDecoder::error_callback(::FLAC__StreamDecoderErrorStatus)
{
    // This callback returns nothing, so the next write_callback stops the run for it.
    errorSeen = true;
}
