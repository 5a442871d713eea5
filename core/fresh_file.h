#pragma once

#include "core/unique_fd.h"

#include <QString>

// Creates path as a new, empty file open for writing (mode 666 less the
// umask) after removing whatever entry holds the name. The final name is
// never followed, so a link planted there by an earlier run cannot send the
// write elsewhere. Invalid when the name cannot be taken.
UniqueFd createFreshFile(const QString &path);

// Opens path for writing from its start, truncating it or creating it (mode
// 666 less the umask); an existing file is written in place, through a link
// as before. A FIFO planted at the name would hold the open, or each write,
// until some reader came: it is refused instead. Invalid when refused or
// when the name cannot be opened.
UniqueFd openForOverwrite(const QString &path);

// The same, open for reading back too where the file allows it (readable
// says whether it does), so that what was written can be checked without
// opening the name again.
UniqueFd openForOverwriteAndReadBack(const QString &path, bool &readable);
