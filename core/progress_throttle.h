#pragma once

#include <QtGlobal>

#include <chrono>
#include <mutex>

// Lets byte reports through at most once per interval and carries the bytes
// of the reports held back to the next one that passes. Every queued report
// costs the window a wake-up and often a repaint, and chunks report every
// block they write. Safe to call from several threads.
class ProgressThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    // About 30 reports a second.
    static constexpr Clock::duration Interval = std::chrono::milliseconds(33);

    // Adds count; true when the sum held so far (in due) is to be reported now.
    [[nodiscard]] bool add(qint64 count, qint64 &due);
    // The bytes held back, forgotten here; 0 when there are none.
    qint64 takePending();

private:
    std::mutex lock;
    qint64 pending = 0;
    bool reportedOnce = false;
    Clock::time_point lastReport;
};
