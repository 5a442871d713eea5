#pragma once

#include <QtGlobal>

#include <chrono>
#include <mutex>

// Lets byte reports through at most once per interval and carries the bytes
// of the reports held back to the next one that passes. Every queued report
// costs the window a wake-up and often a repaint, and chunks report every
// block they write. Held-back bytes must not wait for a next report that may
// be long in coming (an external command, a long check): the first report
// held back asks its caller to arrange a takePending() one interval later.
// Safe to call from several threads.
class ProgressThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    // About 30 reports a second.
    static constexpr Clock::duration Interval = std::chrono::milliseconds(33);

    enum Decision {
        Report,       // report due now
        Hold,         // held back; a takePending() is already due
        HoldAndArm,   // held back; the caller makes sure takePending() follows within Interval
    };

    // Adds count; on Report, due is the sum held so far, to be reported now.
    [[nodiscard]] Decision add(qint64 count, qint64 &due);
    // The bytes held back, forgotten here; 0 when there are none. The next
    // report held back asks for another takePending().
    qint64 takePending();

private:
    std::mutex lock;
    qint64 pending = 0;
    bool reportedOnce = false;
    bool armed = false;
    Clock::time_point lastReport;
};
