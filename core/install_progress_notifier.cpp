#include "core/install_progress_notifier.h"

void InstallProgressNotifier::notifyBytesProcessed(qint64 nBytes)
{
    emit bytesProcessed(nBytes);
}
