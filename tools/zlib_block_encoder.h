#pragma once

#include "tools/piece_sink.h"

#include <QByteArray>

// Writes the zlib block stream (payload/zlib_block_stream.h): one qCompress
// block per record, closed by an empty end record.
class ZlibBlockEncoder : public PieceSink
{
public:
    // Plaintext per block, small enough that even incompressible data fits a record.
    static constexpr int PlainPiece = 1044480;

    explicit ZlibBlockEncoder(PayloadSink &next, int level = -1);

    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool writePiece(const char *plain, int length) override;

    PayloadSink &next;
    int level;
};
