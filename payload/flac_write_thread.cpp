/*
 * Drains the filled blocks into the descriptor in queue order and returns each to the free list
 * once it is wholly written. The loop ends on a null block, after the last one or after an abort,
 * so the outcome is read from the shared buffer and not here.
 */
#include "payload/flac_write_thread.h"

#include "core/install_progress_notifier.h"
#include "payload/flac_shared_buffer.h"

#include <unistd.h>

FlacWriteThread::FlacWriteThread(int fd, InstallProgressNotifier *notifier, FlacSharedBuffer &buffer,
                                 qint64 outputLimit)
    : fd(fd), notifier(notifier), sharedBuffer(buffer), outputLimit(outputLimit)
{
}

void FlacWriteThread::run()
{
    qint64 left = outputLimit;
    while (SampleBlock *block = sharedBuffer.nextBlock()) {
        if (block->count > 0) {
            const char *data = reinterpret_cast<const char *>(block->samples);
            const size_t total = size_t(block->count) * sizeof(block->samples[0]);
            // The whole block is tested before any of it is written: with 100000 bytes left, a
            // full block of 131072 fails.
            if (outputLimit >= 0 && qint64(total) > left) {
                sharedBuffer.abort(); // a stream longer than the file it claims to be
                return;
            }
            left -= qint64(total);
            size_t written = 0;
            // write() may take only part of the block.
            while (written < total) {
                const ssize_t n = ::write(fd, data + written, total - written);
                if (n <= 0) {
                    sharedBuffer.abort();
                    return;
                }
                written += size_t(n);
            }
            if (notifier)
                notifier->notifyBytesProcessed(qint64(total));
        }
        sharedBuffer.recycleBlock(block);
    }
}
