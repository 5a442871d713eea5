/*
 * Turns events and byte counts into JSON lines and keeps enough of them to bring a late client up
 * to date. add() returns its lines at once, while setProgress() only stores numbers that
 * takeDueProgress() or the done event makes into a line. progressLine() records what was last
 * sent, and progressPending() compares against that. Once done is set, no new line is made.
 */
#include "install/progress_stream.h"

#include <algorithm>

qint64 ProgressStream::stamp(qint64 tMs)
{
    // Events come from several threads; clients see time move forward only.
    lastT = std::max(lastT, tMs);
    return lastT;
}

QByteArray ProgressStream::add(ProgressEvent event)
{
    if (done)
        return {};
    event.tMs = stamp(event.tMs);
    QByteArray line;
    switch (event.kind) {
    case ProgressEvent::ACTIVITY:
        line = event.toJsonLine();
        activities.append({event.tMs, line});
        return line;
    case ProgressEvent::STEP:
        line = event.toJsonLine();
        lastStep = {event.tMs, line};
        return line;
    case ProgressEvent::DONE:
        // Asked before done is set, since progressPending() is false from then on.
        if (event.success || progressPending())
            line = progressLine(event.tMs, event.success);
        done = true;
        doneLine = {event.tMs, event.toJsonLine()};
        return line + doneLine.line;
    case ProgressEvent::PROGRESS:
        break;
    }
    return {};
}

void ProgressStream::setProgress(qint64 newBytes, qint64 newTotal)
{
    bytes = newBytes;
    total = newTotal;
    reported = true;
}

bool ProgressStream::progressPending() const
{
    return reported && !done && (progressPercent(bytes, total) != sentPercent || total != sentTotal);
}

QByteArray ProgressStream::progressLine(qint64 tMs, bool complete)
{
    ProgressEvent event;
    event.kind = ProgressEvent::PROGRESS;
    event.tMs = tMs;
    event.bytes = bytes;
    event.total = total;
    event.percent = complete ? 100 : progressPercent(bytes, total);
    // A success after 100 percent was already sent for this total adds no second line.
    if (event.percent == sentPercent && total == sentTotal)
        return {};
    sentPercent = event.percent;
    sentTotal = total;
    sentAt = tMs;
    lastProgress = {tMs, event.toJsonLine()};
    return lastProgress.line;
}

QByteArray ProgressStream::takeDueProgress(qint64 nowMs)
{
    if (!progressPending() || msUntilProgressDue(nowMs) > 0)
        return {};
    return progressLine(stamp(nowMs), false);
}

qint64 ProgressStream::msUntilProgressDue(qint64 nowMs) const
{
    if (!progressPending())
        return -1;
    // The first progress line goes out without waiting.
    if (sentPercent < 0)
        return 0;
    // Sent at 1000 and now 1020: 1000 + 50 - 1020 leaves 30 ms.
    return std::max<qint64>(0, sentAt + MinProgressIntervalMs - nowMs);
}

QByteArray ProgressStream::snapshot() const
{
    QList<Stamped> items = activities;
    for (const Stamped *s : {&lastProgress, &lastStep, &doneLine}) {
        if (!s->line.isEmpty())
            items.append(*s);
    }
    // Stable, because the last progress and done can carry the same time; the order of appending
    // then keeps done last.
    std::stable_sort(items.begin(), items.end(), [](const Stamped &a, const Stamped &b) { return a.tMs < b.tMs; });
    QByteArray out;
    for (const Stamped &s : items)
        out += s.line;
    return out;
}
