#pragma once

#include <QtGlobal>

// Whole transfers on a descriptor, through short counts and interruptions.
// A negative offset uses (and moves) the descriptor's position. On false,
// errno tells why (0: the file ended first).
[[nodiscard]] bool writeFully(int fd, const char *data, qint64 size, qint64 offset = -1);
[[nodiscard]] bool readFully(int fd, char *data, qint64 size, qint64 offset);
