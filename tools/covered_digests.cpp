/*
 * Cuts a byte stream, fed in pieces of any size, into fixed blocks and gathers the blocks' digests
 * in one table.
 */
#include "tools/covered_digests.h"

bool CoveredDigests::add(const char *data, qint64 size)
{
    if (wantWhole && !whole.add(data, size))
        return false;
    total += size;
    while (size > 0) {
        const qint64 n = qMin(size, qint64(blockSize) - inBlock);
        if (!block.add(data, n))
            return false;
        inBlock += n;
        data += n;
        size -= n;
        if (inBlock == blockSize && !endBlock())
            return false;
    }
    return true;
}

bool CoveredDigests::finish(QByteArray &sha256)
{
    // A stream that ends on a block boundary adds no extra digest: with 4096-byte blocks, 8192
    // bytes give two and 8193 give three.
    if (inBlock > 0 && !endBlock())
        return false;
    return !wantWhole || whole.finish(sha256);
}

bool CoveredDigests::endBlock()
{
    QByteArray digest;
    if (!block.finish(digest))
        return false;
    table += digest;
    block = Sha256();
    inBlock = 0;
    return true;
}
