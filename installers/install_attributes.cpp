/*
 * Decodes owner, mode and condition of an installed entry and puts owner, mode and time onto the
 * filesystem. applyAttributes branches by filesystem: ext3 gets mode and owner, VFAT only the
 * flags from the mode's high byte. Stamping runs in two steps: stampFor picks the date and time
 * texts, and setFileDateTime turns them into a local time. A failed attribute is reported to the
 * caller, while stampDateTime drops the result of the stamping.
 */
#include "installers/install_attributes.h"

#include "core/constants.h"
#include "core/install_log.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "package/body_reader.h"
#include "package/header_chunk.h"
#include "core/partition_table.h"

#include <QDateTime>
#include <QFile>

#include <ctime>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

namespace {

const char FatXattrName[] = "user.vex.fat_attributes";

quint16 le16(const char *p)
{
    // Each byte goes through quint8 first, because plain char may be signed and would spread its
    // sign bit over the high byte. The bytes 34 12 give 0x1234.
    return quint16(quint8(p[0]) | (quint16(quint8(p[1])) << 8));
}

bool applyExt3(const QByteArray &path, const InstallAttributes &attributes)
{
    // chmod follows a symbolic link and lchown does not, so an entry that is a link has to come
    // with ModeUnchanged to leave its target's mode alone.
    if (attributes.mode != InstallAttributes::ModeUnchanged && ::chmod(path.constData(), attributes.mode) != 0) {
        InstallLog::writeLine(QStringLiteral("            failed setting ext3 attributes."));
        return false;
    }
    if (::lchown(path.constData(), uid_t(attributes.uid), gid_t(attributes.gid)) != 0) {
        InstallLog::writeLine(QStringLiteral("            failed setting ext3 user and group ID."));
        return false;
    }
    return true;
}

bool setFatWord(int fd, quint32 word)
{
    if (Settings::fatAttributesAsXattr()) {
        // The number has at least two digits: read-only alone (1) becomes "0x01", archive with
        // read-only "0x21". The prefix is added after toUpper, so its x stays small.
        const QByteArray text = "0x" + QByteArray::number(word, 16).toUpper().rightJustified(2, '0');
        return ::fsetxattr(fd, FatXattrName, text.constData(), size_t(text.size()), 0) == 0;
    }
    // The ioctl reads the word through a pointer, hence the copy in the kernel's own type.
    __u32 argument = word;
    return ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &argument) == 0;
}

bool applyVfat(const QByteArray &path, const InstallAttributes &attributes)
{
    const quint32 word = fatAttributeWord(attributes.fatFlags());
    // Opened for reading only, because the entry may be a directory, which cannot be opened for
    // writing. Owner and group are not used on VFAT.
    UniqueFd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (!setFatWord(fd.get(), word)) {
        InstallLog::writeLine(QStringLiteral("            failed setting VFAT attributes."));
        return false;
    }
    return true;
}

} // namespace

bool InstallAttributes::read(BodyReader &reader, InstallAttributes &out)
{
    // Filled in a local first, so that a block cut short leaves `out` as it was.
    InstallAttributes value;
    if (!reader.readInt(value.uid) || !reader.readInt(value.gid) || !reader.readInt(value.mode) ||
        !reader.readInt(value.condition))
        return false;
    out = value;
    return true;
}

InstallAttributes InstallAttributes::fromBytes(const char bytes[Size])
{
    InstallAttributes value;
    value.uid = le16(bytes);
    value.gid = le16(bytes + 2);
    value.mode = le16(bytes + 4);
    // The cast brings the sign back: the bytes FF FF read as 65535 and become -1, an unconditional
    // entry.
    value.condition = qint16(le16(bytes + 6));
    return value;
}

quint32 fatAttributeWord(quint8 fatFlags)
{
    // The flag byte does not use the kernel's bit order, so each bit is mapped by itself. A mode
    // of 0x3000 gives the flags 0x30, which are archive and read-only, or 0x21 in the kernel's
    // word. The low four bits are ignored.
    quint32 word = 0;
    if (fatFlags & 0x10)
        word |= ATTR_ARCH;
    if (fatFlags & 0x20)
        word |= ATTR_RO;
    if (fatFlags & 0x40)
        word |= ATTR_SYS;
    if (fatFlags & 0x80)
        word |= ATTR_HIDDEN;
    return word;
}

bool applyAttributes(const QString &path, const InstallAttributes &attributes, bool onExt3)
{
    const QByteArray nativePath = QFile::encodeName(path);
    return onExt3 ? applyExt3(nativePath, attributes) : applyVfat(nativePath, attributes);
}

bool stampFor(int dateTimeMode, StampedEntry entry, const DateTimeTexts &recorded, DateTimeTexts &stamp)
{
    switch (dateTimeMode) {
    case DATE_TIME_CURRENT:
        if (entry == StampedEntry::File)
            return false;
        stamp = nowDateTimeTexts();
        return true;
    case DATE_TIME_PKG_CREATION:
        stamp = packageCreationDateTimeTexts();
        return true;
    case DATE_TIME_ORIGINAL:
        if (entry != StampedEntry::File)
            return false;
        stamp = recorded;
        return true;
    // An unknown mode leaves the entry's time alone, and `stamp` is not written.
    default:
        return false;
    }
}

void stampDateTime(const QString &path, int dateTimeMode, StampedEntry entry, const DateTimeTexts &recorded)
{
    DateTimeTexts stamp;
    if (stampFor(dateTimeMode, entry, recorded, stamp))
        (void)setFileDateTime(path, stamp.date, stamp.time);
}

bool setFileDateTime(const QString &path, const QString &date, const QString &time)
{
    // Date and time are parsed apart so that a local time inside a
    // daylight-saving gap still reaches mktime, which moves it forward.
    const QDate day = QDate::fromString(date, QStringLiteral("MM/dd/yyyy"));
    const QTime minute = QTime::fromString(time, QStringLiteral("hh:mm"));
    // Logged before the checks, so the line also appears when the time is then left unchanged.
    InstallLog::writeLine(QStringLiteral("            setting date time: ") + date + QStringLiteral(" - ") + time +
                          QStringLiteral(" to: '") + path + QStringLiteral("'."));
    // An unreadable text leaves the entry's time as it is; so does a link
    // whose target lies outside the device tree.
    if (!day.isValid() || !minute.isValid() || leadsOutOfEmmc(path))
        return false;

    struct tm local = {};
    // struct tm counts years from 1900 and months from 0, so 03/15/2020 becomes 120 and 2.
    local.tm_year = day.year() - 1900;
    local.tm_mon = day.month() - 1;
    local.tm_mday = day.day();
    local.tm_hour = minute.hour();
    local.tm_min = minute.minute();
    local.tm_sec = 0;
    local.tm_isdst = -1; // let the time zone rules decide
    const time_t stamp = ::mktime(&local);
    if (stamp == time_t(-1))
        return false;

    struct utimbuf times;
    times.actime = stamp;
    times.modtime = stamp;
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

DateTimeTexts nowDateTimeTexts()
{
    const QDateTime now = QDateTime::currentDateTime();
    return {now.toString(QStringLiteral("MM/dd/yyyy")), now.toString(QStringLiteral("hh:mm"))};
}

// This and nowTimeText each read the clock, so a call to both may straddle midnight. A date and
// time that must belong together come from nowDateTimeTexts.
QString nowDateText() { return nowDateTimeTexts().date; }
QString nowTimeText() { return nowDateTimeTexts().time; }

DateTimeTexts packageCreationDateTimeTexts()
{
    return {headerText(HeaderTextCreationDate), headerText(HeaderTextCreationTime)};
}
