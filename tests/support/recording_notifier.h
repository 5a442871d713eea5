/*
 * Collects the reported byte counts and sums them from a 64-bit zero, so the total is not narrowed
 * to int.
 */
#pragma once

#include "core/install_progress_notifier.h"

#include <QList>

#include <numeric>

// Keeps every byte report, in order.
class RecordingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { reports.append(nBytes); }
    qint64 total() const { return std::accumulate(reports.begin(), reports.end(), qint64(0)); }

    QList<qint64> reports;
};
