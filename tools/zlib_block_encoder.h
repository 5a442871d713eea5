#pragma once

#include "tools/piece_sink.h"

#include <QByteArray>

// The zlib block stream: records framed like chunks, each holding one
// qCompress block of at most 1 MiB, closed by an empty end record.
class ZlibBlockEncoder : public PieceSink
{
public:
    static constexpr quint32 CompressedBlock = 256;
    static constexpr quint32 CompressedEnd = 257;
    static constexpr qint64 MaxRecord = 1048576;
    // Plaintext per block, small enough that even incompressible data fits a record.
    static constexpr int PlainPiece = 1044480;

    explicit ZlibBlockEncoder(PayloadSink &next, int level = -1);

    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool writePiece(const char *plain, int length) override;

    PayloadSink &next;
    int level;
};
