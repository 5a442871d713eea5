#pragma once

#include <QThread>

class FlacSharedBuffer;

// Runs one FlacDecoder over the shared buffer; aborts the run when the
// stream does not decode.
class FlacDecodeThread : public QThread
{
    Q_OBJECT
public:
    explicit FlacDecodeThread(FlacSharedBuffer &buffer);

protected:
    void run() override;

private:
    FlacSharedBuffer &sharedBuffer;
};
