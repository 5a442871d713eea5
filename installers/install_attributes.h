#pragma once

#include <QString>
#include <QtGlobal>

class BodyReader;

// The 8-byte attribute block of file and directory chunks (little-endian).
struct InstallAttributes {
    static constexpr int Size = 8;
    static constexpr quint16 ModeUnchanged = 0xFFFF;

    quint16 uid = 0;
    quint16 gid = 0;
    // ext3: permission bits; VFAT: the high byte holds the FAT flags.
    quint16 mode = 0;
    // Index into the condition table; negative means unconditional.
    qint16 condition = -1;

    [[nodiscard]] static bool read(BodyReader &reader, InstallAttributes &out);
    static InstallAttributes fromBytes(const char bytes[Size]);

    quint8 fatFlags() const { return quint8(mode >> 8); }
};

// The kernel's FAT attribute word for the flag byte (high byte of mode).
quint32 fatAttributeWord(quint8 fatFlags);

// One installed entry as a filesystem chunk installer reads it.
struct ChunkEntry {
    QString linkPath;       // link chunks only
    QString destination;    // as carried by the chunk, e.g. "/rootfs/usr/bin/x"
    bool onExt3 = false;
    InstallAttributes attributes;
    quint64 byteTotal = 0;  // tar chunks
};

// ext3: chmod (unless mode is ModeUnchanged), then lchown.
// VFAT: the FAT attribute word through the FAT ioctl, or as the xattr
// "user.vex.fat_attributes" with Settings::fatAttributesAsXattr().
[[nodiscard]] bool applyAttributes(const QString &path, const InstallAttributes &attributes, bool onExt3);

// Sets access and modification time of path (following links) to
// date "MM/dd/yyyy" and time "hh:mm", local time, seconds 0.
bool setFileDateTime(const QString &path, const QString &date, const QString &time);

struct DateTimeTexts {
    QString date; // "MM/dd/yyyy"
    QString time; // "hh:mm"
};

// The current local date and time, taken from one clock reading.
DateTimeTexts nowDateTimeTexts();
QString nowDateText();
QString nowTimeText();
// Header texts 2 and 3 of the package.
DateTimeTexts packageCreationDateTimeTexts();

// Which date and time an installed entry receives in a date/time mode. Files keep
// the time of their writing in the "current" mode and take the date and time the
// package recorded for them in "original"; directories, links and tar members get
// the installation time in "current" and keep what they have in "original". In
// "pkg_creation" every entry takes the package's creation time.
enum class StampedEntry { File, Other };
// False when the entry keeps its time; otherwise the texts to stamp it with.
bool stampFor(int dateTimeMode, StampedEntry entry, const DateTimeTexts &recorded, DateTimeTexts &stamp);
// Stamps path (following links) as stampFor says; a missed stamp fails nothing.
void stampDateTime(const QString &path, int dateTimeMode, StampedEntry entry, const DateTimeTexts &recorded = {});
