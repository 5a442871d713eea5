#pragma once

#include "package/sha256.h"

#include <QByteArray>

// The SHA-256 of each block of a package's covered stream, and on request
// of the whole stream, fed in order as the bytes go by.
class CoveredDigests
{
public:
    CoveredDigests(quint32 blockSize, bool whole) : blockSize(blockSize), wantWhole(whole) {}

    [[nodiscard]] bool add(const char *data, qint64 size);
    // Ends the last, short block; `sha256` is the whole stream's, when asked for.
    [[nodiscard]] bool finish(QByteArray &sha256);
    const QByteArray &blockTable() const { return table; }
    qint64 length() const { return total; }

private:
    bool endBlock();

    const quint32 blockSize;
    const bool wantWhole;
    Sha256 whole;
    Sha256 block;
    qint64 inBlock = 0;
    qint64 total = 0;
    QByteArray table;
};
