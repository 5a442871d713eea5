/*
 * Keeps a running total in one static variable, without any locking.
 */
#include "core/bytes_to_process.h"

namespace {
qint64 g_bytesToProcess = 0;
}

void addBytesToProcess(qint64 count) { g_bytesToProcess += count; }
qint64 bytesToProcessTotal() { return g_bytesToProcess; }
void resetBytesToProcess() { g_bytesToProcess = 0; }
