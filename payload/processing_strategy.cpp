/*
 * Copies payload bytes through unchanged, one block per call, and counts the caller's remaining
 * bytes down.
 */
#include "payload/processing_strategy.h"

qint64 ReadingStrategy::process(ProcessingStrategyReader &reader, qint64 &remaining, char *buffer)
{
    if (remaining <= 0)
        return 0;
    const qint64 got = reader.read(buffer, qMin(blockSizeBytes, remaining));
    if (got < 0)
        return -1;
    remaining -= got;
    return got;
}
