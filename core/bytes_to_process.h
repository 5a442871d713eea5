#pragma once

#include <QtGlobal>

// The progress total that the bytes-to-process walk adds up (install thread only).
void addBytesToProcess(qint64 count);
qint64 bytesToProcessTotal();
void resetBytesToProcess(); // tests
