#include "payload/zlib_block.h"

#include <zlib.h>

namespace ZlibBlock {

bool decode(const char *block, qint64 size, char *out, qint64 &produced)
{
    produced = 0;
    if (size < 4 || size > MaxData)
        return false;
    const auto *b = reinterpret_cast<const Bytef *>(block);
    const quint32 declared = quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
    if (declared > MaxData)
        return false;
    if (size == 4)
        return declared == 0; // qCompress writes an empty block as its length word alone
    uLongf length = declared;
    // Fails with Z_BUF_ERROR, writing no further, when the stream holds more than declared.
    if (::uncompress(reinterpret_cast<Bytef *>(out), &length, b + 4, uLong(size - 4)) != Z_OK || length != declared)
        return false;
    produced = qint64(length);
    return true;
}

} // namespace ZlibBlock
