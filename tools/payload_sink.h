#pragma once

#include <QtGlobal>

// Where encoded payload bytes go next: the package output or another encoder.
class PayloadSink
{
public:
    virtual ~PayloadSink() = default;
    [[nodiscard]] virtual bool write(const char *data, qint64 size) = 0;
    // Flushes what an encoder still holds; the sink is not written afterwards.
    [[nodiscard]] virtual bool finish() { return true; }
};
