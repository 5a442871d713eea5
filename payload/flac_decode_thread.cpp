/*
 * Runs one decode and then reports its outcome to the shared buffer exactly once.
 */
#include "payload/flac_decode_thread.h"

#include "payload/flac_decoder.h"
#include "payload/flac_shared_buffer.h"

FlacDecodeThread::FlacDecodeThread(FlacSharedBuffer &buffer) : sharedBuffer(buffer) {}

void FlacDecodeThread::run()
{
    bool decoded = false;
    {
        // Destroyed before the outcome is reported, so none of its callbacks can still use the
        // buffer.
        FlacDecoder decoder(sharedBuffer);
        decoded = decoder.is_valid() && decoder.initialise() && decoder.decode();
    }
    if (decoded)
        sharedBuffer.finishDecoding();
    else
        sharedBuffer.abort();
}
