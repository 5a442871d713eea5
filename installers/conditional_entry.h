#pragma once

#include <QString>

// The entries a condition script can keep out of an update.
enum class ConditionalEntry { Dir, File, Link, Tar };

// Writes the log line of an entry left out because its condition is not
// satisfied: "condition [N] not satisfied for <kind> creation: '<path>'."
// (a link's path stands bare, without quotes and period).
void logConditionNotSatisfied(ConditionalEntry kind, int condition, const QString &path);

// Marks the write request of the partition `destination` is on, unless the
// entry's condition keeps it out. False, with the log line "unknown
// destination partition for <kind> <path>", when it is on none.
[[nodiscard]] bool requestWriteFor(ConditionalEntry kind, int condition, const QString &destination);
