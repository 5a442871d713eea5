#pragma once

#include "install/progress_event.h"

#include <QByteArray>
#include <QList>

// The order and content of the progress stream, without any socket: it
// turns events into lines, holds byte reports back so that at most one
// progress line goes out per MinProgressIntervalMs, ends with "done", and
// remembers what a client that connects later must be told first.
// Used by one thread only.
class ProgressStream
{
public:
    static constexpr qint64 MinProgressIntervalMs = 50;

    // The line for an activity, step or done event, or empty after done.
    // Done is preceded by the progress still held back; after a success
    // the percentage shown is 100, as in the window.
    QByteArray add(ProgressEvent event);

    // The latest byte count and total; sent by takeDueProgress.
    void setProgress(qint64 bytes, qint64 total);
    // A progress line when the percentage or the total changed and the
    // interval since the last one has passed; otherwise empty.
    QByteArray takeDueProgress(qint64 nowMs);
    // Milliseconds until held-back progress is due, or -1 when none is held.
    qint64 msUntilProgressDue(qint64 nowMs) const;

    // What a client connecting now gets first: every activity, the last
    // progress and step, and done once finished, in time order.
    QByteArray snapshot() const;
    bool finished() const { return done; }

private:
    QByteArray progressLine(qint64 tMs, bool complete);
    qint64 stamp(qint64 tMs);
    bool progressPending() const;

    struct Stamped {
        qint64 tMs;
        QByteArray line;
    };
    QList<Stamped> activities;
    Stamped lastStep{0, {}};
    Stamped lastProgress{0, {}};
    Stamped doneLine{0, {}};
    qint64 lastT = 0;
    qint64 bytes = 0;
    qint64 total = 0;
    bool reported = false; // setProgress was called
    int sentPercent = -1;
    qint64 sentTotal = -1;
    qint64 sentAt = 0;
    bool done = false;
};
