#pragma once

#include "core/unique_fd.h"

#include <QString>

// Creates path as a new, empty file open for writing (mode 666 less the
// umask) after removing whatever entry holds the name. The final name is
// never followed, so a link planted there by an earlier run cannot send the
// write elsewhere. Invalid when the name cannot be taken.
UniqueFd createFreshFile(const QString &path);

// Opens path for appending, created when missing, without following a final link.
UniqueFd openForAppendNoFollow(const QString &path);
