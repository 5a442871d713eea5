/*
 * Runs one extraction as a pipeline of three threads. The calling thread pushes the processed
 * payload into the byte ring, the decode thread turns it into sample blocks, and the write thread
 * stores them through the descriptor opened here. A failure on any side aborts the shared buffer,
 * which releases the others; the result is read only after both threads have ended.
 */
#include "payload/flac_extraction.h"

#include "core/fresh_file.h"
#include "core/unique_fd.h"
#include "package/composite_file.h"
#include "payload/digest_follower.h"
#include "payload/flac_decode_thread.h"
#include "payload/flac_shared_buffer.h"
#include "payload/flac_write_thread.h"
#include "payload/processing_strategy.h"

#include <QDebug>

#include <memory>

namespace {

// Feeds the whole payload into the ring; aborts the run on the first failure.
void feedPayload(CompositeFile &package, quint32 length, ProcessingStrategy &strategy, FlacSharedBuffer &shared)
{
    const qint64 blockSize = strategy.blockSize();
    std::unique_ptr<char[]> block(new char[size_t(blockSize)]);
    ReaderAdapter<CompositeFile> reader(package);
    qint64 remaining = length;
    while (remaining > 0) {
        // process() has to lower remaining, as nothing else moves this loop towards its end.
        const qint64 produced = strategy.process(reader, remaining, block.get());
        if (produced <= 0) {
            shared.abort();
            return;
        }
        qint64 pushed = 0;
        while (pushed < produced) {
            // A push may take less than offered: with 1000 bytes free, a block of 4096 needs
            // further rounds.
            const int n = shared.pushBytes(block.get() + pushed, int(produced - pushed));
            if (n < 0) {
                shared.abort();
                return;
            }
            pushed += n;
        }
    }
}

} // namespace

bool extractFlacPayload(CompositeFile &package, quint32 length, const QString &destination,
                        ProcessingStrategy &strategy, InstallProgressNotifier *notifier, qint64 outputLimit,
                        DigestFollower *follower)
{
    UniqueFd fd = openForOverwrite(destination);
    if (!fd.isValid()) {
        qDebug() << "Error opening" << destination;
        return false;
    }
    if (follower)
        follower->start(destination);

    // Declared before the threads, which hold references to it, so it is destroyed after them.
    FlacSharedBuffer shared;
    FlacDecodeThread decodeThread(shared);
    FlacWriteThread writeThread(fd.get(), notifier, shared, outputLimit);
    decodeThread.start(QThread::TimeCriticalPriority);
    writeThread.start(QThread::InheritPriority);
    // A new thread is often queued behind this one on its CPU; stepping aside
    // once lets the decoder start now instead of after this thread's time slice.
    QThread::yieldCurrentThread();

    feedPayload(package, length, strategy, shared);

    // Without this the decoder would wait for more bytes and the wait() below would not return.
    shared.closeInput();
    decodeThread.wait();
    writeThread.wait();
    const bool succeeded = shared.runSucceeded();
    fd.reset();
    return succeeded;
}
