#pragma once

#include <QByteArray>
#include <QString>

// One object of the progress stream (docs/progress.md).
struct ProgressEvent {
    enum Kind { ACTIVITY, PROGRESS, STEP, DONE };

    // A text longer than this (in UTF-16 units) is sent cut, ending in CutMark:
    // a script can print a line of megabytes, and one line must not make a
    // client that reads all along fall far enough behind to be dropped.
    static constexpr qsizetype MaxTextLength = 4096;
    static constexpr const char *CutMark = "\u2026(cut)";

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
