#pragma once

#include <QtGlobal>

// One block of the zlib block stream in the format of qCompress: a 4-byte
// big-endian length of the data, then a zlib stream. Decoded into a buffer of
// fixed size, so a block that claims or yields more cannot grow memory.
namespace ZlibBlock {

// The most data a record carries, and the most one block may declare.
inline constexpr qint64 MaxData = 1048576;

// Decodes the block of `size` bytes into out (MaxData bytes). False when the
// declared length exceeds MaxData or the stream does not give exactly that
// many bytes; produced is then 0.
[[nodiscard]] bool decode(const char *block, qint64 size, char *out, qint64 &produced);

} // namespace ZlibBlock
