#pragma once

#include <QString>

// The directory the package's scripts are written to and run from. It sits
// in a temporary directory other users may write to, so nothing planted
// there may steer where the scripts go or what the clearing removes.
namespace ScriptDirectory {

// Makes path a directory of the installer's own: a link or file in its place
// is removed, a missing directory is created with mode 700, and write access
// for group and others is taken away. Then clears it. Logs and returns false
// when the directory belongs to another user or cannot be made.
[[nodiscard]] bool prepare(const QString &path);

// True when path is a real directory (no link), owned by the installer's
// user and not writable by every user.
[[nodiscard]] bool isPrivate(const QString &path);

// Removes every entry of the directory that is not a directory, links
// themselves rather than what they name. A path that is not a real
// directory is left alone.
void clear(const QString &path);

} // namespace ScriptDirectory
