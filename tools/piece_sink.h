#pragma once

#include "tools/payload_sink.h"

#include <QByteArray>

// A sink whose encoder works on pieces of one fixed size: input is cut into
// such pieces (full ones straight from the caller's buffer), the last shorter.
class PieceSink : public PayloadSink
{
public:
    explicit PieceSink(int pieceSize) : pieceSize(pieceSize) { pending.reserve(pieceSize); }

    [[nodiscard]] bool write(const char *data, qint64 size) override
    {
        while (size > 0) {
            if (pending.isEmpty() && size >= pieceSize) {
                if (!writePiece(data, pieceSize))
                    return false;
                data += pieceSize;
                size -= pieceSize;
                continue;
            }
            const qint64 take = qMin<qint64>(size, pieceSize - pending.size());
            pending.append(data, take);
            data += take;
            size -= take;
            if (pending.size() == pieceSize && !flushPending())
                return false;
        }
        return true;
    }

protected:
    [[nodiscard]] virtual bool writePiece(const char *piece, int length) = 0;

    // Hands on the piece still being collected, if there is one.
    [[nodiscard]] bool flushPending()
    {
        if (pending.isEmpty())
            return true;
        const bool ok = writePiece(pending.constData(), int(pending.size()));
        pending.clear();
        return ok;
    }

private:
    const int pieceSize;
    QByteArray pending;
};
