/*
 * Prepares, checks and empties the directory that scripts are extracted to and run from. Each
 * operation opens the path once without following a link in its last component, then examines and
 * changes the directory through that descriptor, so swapping the path afterwards cannot redirect
 * the work. prepare() belongs before extraction, since it also deletes the files already there;
 * isPrivate() changes nothing and can be asked at any time.
 */
#include "phases/script_directory.h"

#include "core/install_log.h"
#include "core/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t ForeignWrite = S_IWGRP | S_IWOTH; // taken away when preparing


UniqueFd openDirectory(const QString &path)
{
    return UniqueFd(::open(QFile::encodeName(path).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool ownedByUs(const struct stat &info) { return info.st_uid == ::geteuid(); }

void clearOpened(int fd)
{
    // closedir closes the descriptor it lists from, while fd belongs to the caller and is still
    // needed for fstatat and unlinkat, so the listing gets a duplicate.
    UniqueFd listFd(::dup(fd));
    if (!listFd.isValid())
        return;
    DIR *dir = ::fdopendir(listFd.get());
    if (!dir)
        return;
    (void)listFd.release(); // closedir closes it now
    while (const struct dirent *entry = ::readdir(dir)) {
        struct stat info;
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode))
            continue; // "." and ".." and subdirectories stay
        (void)::unlinkat(fd, entry->d_name, 0); // a name that stays fails its extraction later
    }
    ::closedir(dir);
}

} // namespace

namespace ScriptDirectory {

bool prepare(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    if (::lstat(native.constData(), &info) == 0 && !S_ISDIR(info.st_mode))
        (void)::unlink(native.constData()); // a link or file in its place; mkdir reports what stays
    // An existing directory is accepted for now; the ownership check below decides about it.
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        InstallLog::writeLine(QLatin1String("Cannot create script directory '") + path + QLatin1String("'."));
        return false;
    }
    const UniqueFd fd = openDirectory(path);
    // For example, mode 0775 has the group write bit set and becomes 0755, while 0700 needs no
    // fchmod.
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !ownedByUs(info)
        || ((info.st_mode & ForeignWrite) && ::fchmod(fd.get(), info.st_mode & 07777 & ~ForeignWrite) != 0)) {
        InstallLog::writeLine(QLatin1String("Invalid script directory '") + path
                              + QLatin1String("': not a directory of the installer's own."));
        return false;
    }
    // Clearing comes after the write bits are gone, so group and others cannot add entries behind
    // it.
    clearOpened(fd.get());
    return true;
}

bool isPrivate(const QString &path)
{
    const UniqueFd fd = openDirectory(path);
    struct stat info;
    return fd.isValid() && ::fstat(fd.get(), &info) == 0 && ownedByUs(info) && !(info.st_mode & S_IWOTH);
}

void clear(const QString &path)
{
    const UniqueFd fd = openDirectory(path);
    if (fd.isValid())
        clearOpened(fd.get());
}

} // namespace ScriptDirectory
