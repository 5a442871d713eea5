#pragma once

#include <QByteArray>
#include <QString>

// One object of the progress stream (docs/progress.md).
struct ProgressEvent {
    enum Kind { ACTIVITY, PROGRESS, STEP, DONE };

    Kind kind = STEP;
    qint64 tMs = 0;     // monotonic milliseconds since the update started
    QString text;       // ACTIVITY, STEP
    int percent = 0;    // PROGRESS
    qint64 bytes = 0;   // PROGRESS
    qint64 total = 0;   // PROGRESS
    bool success = false; // DONE
    QString log;        // DONE; empty when no log file was written
    qint64 elapsedMs = 0; // DONE

    // The event as one JSON object and a newline.
    QByteArray toJsonLine() const;
};

// The percentage the bar shows for `bytes` of `total`, 0 to 100.
int progressPercent(qint64 bytes, qint64 total);
