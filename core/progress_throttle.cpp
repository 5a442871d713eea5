#include "core/progress_throttle.h"

ProgressThrottle::Decision ProgressThrottle::add(qint64 count, qint64 &due)
{
    const std::lock_guard<std::mutex> guard(lock);
    pending += count;
    const Clock::time_point now = Clock::now();
    if (reportedOnce && now - lastReport < Interval) {
        if (armed)
            return Hold;
        armed = true;
        return HoldAndArm;
    }
    reportedOnce = true;
    lastReport = now;
    due = pending;
    pending = 0;
    return Report;
}

qint64 ProgressThrottle::takePending()
{
    const std::lock_guard<std::mutex> guard(lock);
    const qint64 held = pending;
    pending = 0;
    armed = false;
    if (held != 0)
        lastReport = Clock::now(); // it counts as a report: the next one waits an interval
    return held;
}
