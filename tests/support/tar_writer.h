#pragma once

#include <QByteArray>
#include <QList>

#include <archive.h>

#include <ctime>
#include <utility>

// One member of a test archive.
struct TarMember {
    TarMember(QByteArray name, QByteArray content = {}, char type = '-', QByteArray target = {}, int mode = 0644)
        : name(std::move(name)), content(std::move(content)), type(type), target(std::move(target)), mode(mode)
    {
    }
    QByteArray name;    // "./", "./dir/", "./dir/file"
    QByteArray content;
    char type;          // '-' file, 'd' directory, 'l' symbolic link, 'p' FIFO
    QByteArray target;
    int mode;           // of a file; directories are 0755, links 0777
};

// Every member's modification time: 2020-01-01 12:00 UTC.
inline constexpr time_t TarMemberTime = 1577880000;

// A pax archive of the members, in order, through the given libarchive
// filter (ARCHIVE_FILTER_NONE, _GZIP or _BZIP2).
QByteArray makeTar(const QList<TarMember> &members, int filter = ARCHIVE_FILTER_NONE);
