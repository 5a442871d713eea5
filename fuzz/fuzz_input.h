#pragma once

#include <cstddef>
#include <cstdint>

// Every harness defines these two (libFuzzer's entry points); the plain
// replay main calls them too.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// FNV-1a: a stable choice per input (which inputs are split into volumes, ...).
inline uint64_t inputHash(const uint8_t *data, size_t size)
{
    uint64_t h = 14695981039346656037ULL;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ULL;
    return h;
}
