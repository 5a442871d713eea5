/*
 * Under the lock, counts gather in pending and leave it once, as a sum that zeroes it.
 */
#include "core/progress_throttle.h"

bool ProgressThrottle::add(qint64 count, qint64 &due)
{
    const std::lock_guard<std::mutex> guard(lock);
    pending += count;
    const Clock::time_point now = Clock::now();
    // Counts of 100 at 0, 10 and 40 ms give 100, nothing, then 200.
    if (reportedOnce && now - lastReport < Interval)
        return false;
    reportedOnce = true;
    lastReport = now;
    due = pending;
    pending = 0;
    return true;
}

qint64 ProgressThrottle::takePending()
{
    const std::lock_guard<std::mutex> guard(lock);
    const qint64 held = pending;
    pending = 0;
    return held;
}
