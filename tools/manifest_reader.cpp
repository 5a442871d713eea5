/*
 * Turns the XML of a package manifest into a Manifest with a header and an ordered list of
 * entries. read() loads the file and passes its bytes to parse(), which checks that they are
 * well-formed and lets a Parser walk the children of the document element. The handler for an
 * element stops at its first fault and leaves a message in the shared error field; document() must
 * collect it before the next handler overwrites it, then goes on. Reading succeeds when no message
 * was collected, and only then is the output complete. Source paths are made absolute here, but
 * the files they name are not opened.
 */
#include "tools/manifest_reader.h"

#include "phases/sys_file_chunk.h"
#include "package/chunk.h"
#include "core/partition_table.h"
#include "tools/format_names.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTime>

#include <initializer_list>

namespace {

// In these formats MM is the month and mm the minutes, so the case matters. The same two formats
// write the default creation date and check the ones given in the manifest.
const QLatin1String DateFormat("MM/dd/yyyy");
const QLatin1String TimeFormat("hh:mm");

// Accepts what fits in one Latin-1 byte: "é" (0xE9) passes, "€" (0x20AC) does not. An empty text
// passes, so callers that need content test for that themselves.
bool isLatin1(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return false;
    }
    return true;
}

// Handles one manifest. The helpers return false after calling fail(), so handlers chain them with
// || and the first fault ends the chain; later helpers in a chain may rely on what earlier ones
// stored.
class Parser
{
public:
    Parser(const QString &name, const QString &baseDir, const BuildClock &clock)
        : name(name), baseDir(baseDir), clock(clock)
    {
    }

    bool document(const QDomElement &root, Manifest &out);
    // The latest fault while elements are being read; at the end of document(), all collected
    // faults, one to a line.
    QString error;

private:
    // Returns false in all cases, so that callers can report and leave in one statement. The
    // message starts with manifest name and line, as in "pkg.xml:12:", followed by the tag and the
    // reason.
    bool fail(const QDomElement &e, const QString &reason)
    {
        error = name + QLatin1Char(':') + QString::number(e.lineNumber()) + QStringLiteral(": <") + e.tagName()
            + QStringLiteral(">: ") + reason;
        return false;
    }

    bool onlyAttributes(const QDomElement &e, std::initializer_list<const char *> allowed);
    bool required(const QDomElement &e, const char *attribute, QString &value);
    bool integer(const QDomElement &e, const char *attribute, qint64 min, qint64 max, qint64 &value);
    bool u16(const QDomElement &e, const char *attribute, quint16 &value, quint16 fallback);
    bool conditionOf(const QDomElement &e, qint16 &value);
    bool version(const QDomElement &e, const char *attribute, quint8 &major, quint8 &minor);
    bool packagePath(const QDomElement &e, const char *attribute, QString &value);
    bool sourcePath(const QDomElement &e, const char *attribute, QString &value);
    bool modeOf(const QDomElement &e, const QString &destination, ManifestEntry &entry);
    bool boolean(const QDomElement &e, const char *attribute, bool &value);

    bool header(const QDomElement &e, HeaderSpec &spec);
    bool script(const QDomElement &e, ManifestEntry &entry);
    bool sysFile(const QDomElement &e, ManifestEntry &entry);
    bool dir(const QDomElement &e, ManifestEntry &entry);
    bool file(const QDomElement &e, ManifestEntry &entry);
    bool link(const QDomElement &e, ManifestEntry &entry);
    bool tar(const QDomElement &e, ManifestEntry &entry);
    bool tarOwners(const QDomElement &e, ManifestEntry &entry);

    QString name;
    // The directory that relative source paths start from.
    QString baseDir;
    // Supplies the current time for the header's default texts, so a caller can fix the date of a
    // build.
    BuildClock clock;
};

// Handlers call this first, so a misspelt optional attribute is an error instead of silently
// taking its default. Names are compared with case: "Mode" is not "mode".
bool Parser::onlyAttributes(const QDomElement &e, std::initializer_list<const char *> allowed)
{
    const QDomNamedNodeMap attributes = e.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QString attribute = attributes.item(i).nodeName();
        bool known = false;
        for (const char *a : allowed)
            known = known || attribute == QLatin1String(a);
        if (!known)
            return fail(e, QStringLiteral("unknown attribute '%1'").arg(attribute));
    }
    return true;
}

// Tests presence, not content: an attribute written as "" passes, and callers that cannot use an
// empty value must refuse it.
bool Parser::required(const QDomElement &e, const char *attribute, QString &value)
{
    if (!e.hasAttribute(QLatin1String(attribute)))
        return fail(e, QStringLiteral("the attribute '%1' is missing").arg(QLatin1String(attribute)));
    value = e.attribute(QLatin1String(attribute));
    return true;
}

// Both bounds are included. A missing attribute reads as empty text and fails as not a number, so
// optional attributes need a hasAttribute() test before this call.
bool Parser::integer(const QDomElement &e, const char *attribute, qint64 min, qint64 max, qint64 &value)
{
    bool ok = false;
    const QString text = e.attribute(QLatin1String(attribute)).trimmed();
    // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. A leading zero
    // therefore changes the value.
    value = text.toLongLong(&ok, 0);
    if (!ok || value < min || value > max)
        return fail(e, QStringLiteral("%1=\"%2\" is not a number from %3 to %4")
                           .arg(QLatin1String(attribute), text)
                           .arg(min)
                           .arg(max));
    return true;
}

// An optional number: when the attribute is absent, the fallback is the result and no error is
// raised.
bool Parser::u16(const QDomElement &e, const char *attribute, quint16 &value, quint16 fallback)
{
    value = fallback;
    if (!e.hasAttribute(QLatin1String(attribute)))
        return true;
    qint64 v = 0;
    // The range is checked before the cast below, which would turn 65536 into 0.
    if (!integer(e, attribute, 0, 65535, v))
        return false;
    value = quint16(v);
    return true;
}

// An absent condition is stored as -1, the same value as an explicit condition of "-1".
bool Parser::conditionOf(const QDomElement &e, qint16 &value)
{
    value = -1;
    if (!e.hasAttribute(QStringLiteral("condition")))
        return true;
    qint64 v = 0;
    if (!integer(e, "condition", -32768, 32767, v))
        return false;
    value = qint16(v);
    return true;
}

// An absent attribute leaves major and minor untouched, so the defaults of the HeaderSpec stand.
bool Parser::version(const QDomElement &e, const char *attribute, quint8 &major, quint8 &minor)
{
    if (!e.hasAttribute(QLatin1String(attribute)))
        return true;
    const QString text = e.attribute(QLatin1String(attribute));
    const QStringList parts = text.split(QLatin1Char('.'));
    bool okMajor = false;
    bool okMinor = false;
    // With any other number of parts the ok flags stay false, so "2" and "2.1.0" are refused
    // below. The parts are separate numbers: "2.10" gives 2 and 10.
    const uint a = parts.size() == 2 ? parts.at(0).toUInt(&okMajor) : 0;
    const uint b = parts.size() == 2 ? parts.at(1).toUInt(&okMinor) : 0;
    if (!okMajor || !okMinor || a > 255 || b > 255)
        return fail(e, QStringLiteral("%1=\"%2\" is not a version major.minor (0 to 255 each)")
                           .arg(QLatin1String(attribute), text));
    major = quint8(a);
    minor = quint8(b);
    return true;
}

// A path on the instrument: absolute, on one of its partitions, Latin-1.
bool Parser::packagePath(const QDomElement &e, const char *attribute, QString &value)
{
    if (!required(e, attribute, value))
        return false;
    if (!value.startsWith(QLatin1Char('/')) || !isLatin1(value))
        return fail(e, QStringLiteral("%1=\"%2\" must be an absolute path in Latin-1 characters")
                           .arg(QLatin1String(attribute), value));
    // The path begins with its partition, so a file of the root file system is written as
    // "/rootfs/etc/x", not "/etc/x".
    if (partitionOfPath(value) == NO_PARTITION)
        return fail(e, QStringLiteral("%1=\"%2\" lies on no partition of the instrument (/rootfs, /boot, "
                                      "/service, /update, /kernel, /tarn_sys, /tarn_usr, /qsm_pcm, /bkp_pcm)")
                           .arg(QLatin1String(attribute), value));
    return true;
}

// Whether the file exists is not tested here.
bool Parser::sourcePath(const QDomElement &e, const char *attribute, QString &value)
{
    if (!required(e, attribute, value))
        return false;
    // An empty value would otherwise resolve to the manifest's directory itself.
    if (value.isEmpty())
        return fail(e, QStringLiteral("%1 is empty").arg(QLatin1String(attribute)));
    // An absolute path stays as it is, a relative one is joined to baseDir and tidied:
    // "../img/a.bin" in "/work/pkg" gives "/work/img/a.bin".
    value = QDir::cleanPath(QDir(baseDir).absoluteFilePath(value));
    return true;
}

// ext3 (under /rootfs) takes permission bits, VFAT takes FAT flags.
bool Parser::modeOf(const QDomElement &e, const QString &destination, ManifestEntry &entry)
{
    // The destination decides which attribute is allowed, so packagePath() must have filled it
    // before this is called; the handlers keep that order in their chains.
    const bool ext3 = isExt3Destination(destination);
    const bool hasMode = e.hasAttribute(QStringLiteral("mode"));
    const bool hasFat = e.hasAttribute(QStringLiteral("fat"));
    if (ext3 && hasFat)
        return fail(e, QStringLiteral("fat flags apply to VFAT partitions; %1 is on ext3 (use mode)").arg(destination));
    if (!ext3 && hasMode)
        return fail(e, QStringLiteral("mode applies to /rootfs; %1 is on VFAT (use fat)").arg(destination));
    if (hasFat) {
        quint8 flags = 0;
        if (!FormatNames::parseFatFlags(e.attribute(QStringLiteral("fat")), flags))
            return fail(e, QStringLiteral("fat=\"%1\": the flags are archive, read-only, system and hidden")
                               .arg(e.attribute(QStringLiteral("fat"))));
        // FAT flags travel in the high byte of the mode: flags 0x01 are stored as 0x0100.
        entry.mode = quint16(flags) << 8;
        entry.hasMode = true;
    } else if (hasMode) {
        const QString text = e.attribute(QStringLiteral("mode")).trimmed();
        if (text == QLatin1String("keep")) {
            // Leaves the mode alone. The value lies above 07777, so no octal number accepted below
            // can produce it.
            entry.mode = 0xFFFF;
        } else {
            bool ok = false;
            // The text is read as octal with or without a leading zero: "755" and "0755" are the
            // same mode, while "789" fails.
            const uint mode = text.toUInt(&ok, 8);
            if (!ok || mode > 07777)
                return fail(e, QStringLiteral("mode=\"%1\" is neither octal permission bits (at most 7777) nor \"keep\"")
                                   .arg(text));
            entry.mode = quint16(mode);
        }
        entry.hasMode = true;
    } else if (!ext3) {
        // On VFAT an absent attribute is a decision, mode 0, and counts as given. On ext3 hasMode
        // stays false, and dir() puts in its own default while a file takes the mode of its
        // source.
        entry.hasMode = true; // no FAT flags
    }
    return true;
}

// An absent attribute means false. The words are compared with case, so "True" is refused rather
// than read as false.
bool Parser::boolean(const QDomElement &e, const char *attribute, bool &value)
{
    value = false;
    if (!e.hasAttribute(QLatin1String(attribute)))
        return true;
    const QString text = e.attribute(QLatin1String(attribute));
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1"))
        value = true;
    else if (!(text == QLatin1String("false") || text == QLatin1String("no") || text == QLatin1String("0")))
        return fail(e, QStringLiteral("%1=\"%2\" must be true or false").arg(QLatin1String(attribute), text));
    return true;
}

bool Parser::header(const QDomElement &e, HeaderSpec &spec)
{
    if (!onlyAttributes(e, {"type", "launcher-lib", "installer-lib", "board-revision", "legacy-ids"}))
        return false;
    QString unused;
    qint64 v = 0;
    // required() goes first so that a missing type is reported as missing and not as a bad number.
    // Its text result is not needed, hence `unused`.
    if (!required(e, "type", unused) || !integer(e, "type", 0, 65535, v))
        return false;
    spec.packageTypeCode = quint16(v);
    if (!version(e, "launcher-lib", spec.launcherLibMajor, spec.launcherLibMinor)
        || !version(e, "installer-lib", spec.installerLibMajor, spec.installerLibMinor))
        return false;
    if (e.hasAttribute(QStringLiteral("board-revision"))) {
        if (!integer(e, "board-revision", 0, 15, v))
            return false;
        // The board revision occupies bits 1 to 4 of the flags: 5 is stored as 0x0A and the
        // maximum of 15 as 0x1E. Bit 0 stays clear.
        spec.headerFlags = quint8(v << 1);
    }
    if (e.hasAttribute(QStringLiteral("legacy-ids"))) {
        if (!integer(e, "legacy-ids", 0, 255, v))
            return false;
        spec.legacyIdCount = quint8(v);
    }

    // The clock is read once for both texts; two readings around midnight could pair the old date
    // with the new time.
    const QDateTime now = clock.dateTime(clock.now());
    // All six texts exist from the start, so the assignment by index further down stays in range.
    // Date and time at 2 and 3 have defaults; the others are empty until the manifest sets them.
    spec.texts = QStringList{QString(), QString(), now.toString(DateFormat), now.toString(TimeFormat), QString(), QString()};
    spec.compatTable.clear();
    // Duplicates need their own record, because texts 2 and 3 are already filled and an empty text
    // may have been given on purpose.
    QSet<int> seen;
    for (QDomElement child = e.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.tagName() == QLatin1String("compat")) {
            // The upper bound is the largest quint32, so the cast below loses nothing.
            if (!onlyAttributes(child, {"machine", "customization"}) || !required(child, "machine", unused)
                || !integer(child, "machine", 0, 0xFFFFFFFFLL, v))
                return false;
            CompatEntry entry;
            entry.machineId = quint32(v);
            // An absent customization becomes "###", while an explicit empty one stays empty and
            // is accepted.
            const QString customization = child.attribute(QStringLiteral("customization"), QStringLiteral("###"));
            // At most three characters, each from 1 to 0x7F: "AB" passes, "ABCD" and "é" do not.
            bool ascii = customization.size() <= 3;
            for (const QChar c : customization)
                ascii = ascii && c.unicode() > 0 && c.unicode() < 0x80;
            if (!ascii)
                return fail(child, QStringLiteral("customization=\"%1\" must be at most 3 ASCII characters")
                                       .arg(customization));
            entry.customization = customization.toLatin1();
            spec.compatTable.append(entry);
        } else if (child.tagName() == QLatin1String("text")) {
            // The range 0 to 5 also protects the index into spec.texts.
            if (!onlyAttributes(child, {"index"}) || !required(child, "index", unused) || !integer(child, "index", 0, 5, v))
                return false;
            if (seen.contains(int(v)))
                return fail(child, QStringLiteral("text %1 is given twice").arg(v));
            seen.insert(int(v));
            const QString text = child.text();
            if (!isLatin1(text))
                return fail(child, QStringLiteral("the text must be in Latin-1 characters"));
            // A date given by hand must read like the default one: "12/31/2024" passes,
            // "31/12/2024" fails because there is no month 31.
            if (v == 2 && !QDate::fromString(text, DateFormat).isValid())
                return fail(child, QStringLiteral("text 2, the creation date, must read MM/dd/yyyy, not \"%1\"").arg(text));
            if (v == 3 && !QTime::fromString(text, TimeFormat).isValid())
                return fail(child, QStringLiteral("text 3, the creation time, must read hh:mm, not \"%1\"").arg(text));
            spec.texts[int(v)] = text;
        } else {
            return fail(child, QStringLiteral("unknown element in <header> (compat and text are known)"));
        }
    }
    return true;
}

// For a script the destination field holds its name, not a path on the instrument.
bool Parser::script(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::Script;
    if (!onlyAttributes(e, {"name", "source", "condition"}) || !required(e, "name", entry.destination)
        || !sourcePath(e, "source", entry.source) || !conditionOf(e, entry.condition))
        return false;
    // Slashes, "." and ".." are refused because the name must denote a file, never a directory or
    // a place in another one.
    if (entry.destination.isEmpty() || entry.destination.contains(QLatin1Char('/')) || entry.destination == QLatin1String(".")
        || entry.destination == QLatin1String("..") || !isLatin1(entry.destination))
        return fail(e, QStringLiteral("name=\"%1\" must be a plain file name").arg(entry.destination));
    return true;
}

// There is no destination attribute: the kind alone determines where the installer writes a system
// file.
bool Parser::sysFile(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::SysFile;
    QString kind;
    if (!onlyAttributes(e, {"kind", "source"}) || !required(e, "kind", kind) || !sourcePath(e, "source", entry.source))
        return false;
    entry.sysFileType = FormatNames::chunkTypeOf(kind);
    // Checking the type after the lookup also refuses names of chunk types that are not system
    // files.
    if (!SysFileChunk::isSysFileType(entry.sysFileType))
        return fail(e, QStringLiteral("kind=\"%1\" is not a system file kind (see docs/manifest.md)").arg(kind));
    return true;
}

bool Parser::dir(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::Dir;
    if (!onlyAttributes(e, {"path", "uid", "gid", "mode", "fat", "condition"}) || !packagePath(e, "path", entry.destination)
        || !u16(e, "uid", entry.uid, 0) || !u16(e, "gid", entry.gid, 0) || !conditionOf(e, entry.condition)
        || !modeOf(e, entry.destination, entry))
        return false;
    // This is reached with hasMode false for a directory on ext3 without a mode attribute. A
    // directory has no source to take a mode from, so it gets 0755.
    if (!entry.hasMode) {
        entry.mode = 0755;
        entry.hasMode = true;
    }
    return true;
}

// The date, time and mode may stay unset here, which leaves them to be taken from the source file.
bool Parser::file(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::File;
    if (!onlyAttributes(e, {"source", "destination", "uid", "gid", "mode", "fat", "condition", "date", "time",
                            "compression", "cipher"})
        || !sourcePath(e, "source", entry.source) || !packagePath(e, "destination", entry.destination)
        || !u16(e, "uid", entry.uid, 0) || !u16(e, "gid", entry.gid, 0) || !conditionOf(e, entry.condition)
        || !modeOf(e, entry.destination, entry))
        return false;
    // The two tests differ when exactly one of the attributes is present; both or neither is fine.
    if (e.hasAttribute(QStringLiteral("date")) != e.hasAttribute(QStringLiteral("time")))
        return fail(e, QStringLiteral("date and time go together"));
    entry.date = e.attribute(QStringLiteral("date"));
    entry.time = e.attribute(QStringLiteral("time"));
    if (!entry.date.isEmpty() && !QDate::fromString(entry.date, DateFormat).isValid())
        return fail(e, QStringLiteral("date=\"%1\" must read MM/dd/yyyy").arg(entry.date));
    if (!entry.time.isEmpty() && !QTime::fromString(entry.time, TimeFormat).isValid())
        return fail(e, QStringLiteral("time=\"%1\" must read hh:mm").arg(entry.time));
    const QString compression = e.attribute(QStringLiteral("compression"), QStringLiteral("none"));
    const QString cipher = e.attribute(QStringLiteral("cipher"), QStringLiteral("none"));
    // An unknown name gives a negative number, which is tested below so that the message can quote
    // the text.
    entry.compression = FormatNames::compressionOf(compression);
    entry.cipher = FormatNames::cipherOf(cipher);
    if (entry.compression < 0)
        return fail(e, QStringLiteral("compression=\"%1\" must be none, zlib or flac").arg(compression));
    if (entry.cipher < 0)
        return fail(e, QStringLiteral("cipher=\"%1\" must be none, blowfish or des").arg(cipher));
    // Each of the two is accepted by itself; it is the combination that is refused.
    if (entry.compression == COMPRESSION_ZLIB_BLOCKS && entry.cipher != CIPHER_NONE)
        return fail(e, QStringLiteral("zlib compression cannot be combined with a cipher: the installer does not "
                                      "decrypt zlib blocks"));
    return true;
}

bool Parser::link(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::Link;
    if (!onlyAttributes(e, {"path", "target", "uid", "gid", "condition", "check-target"})
        || !packagePath(e, "path", entry.destination) || !required(e, "target", entry.target)
        || !u16(e, "uid", entry.uid, 0) || !u16(e, "gid", entry.gid, 0) || !conditionOf(e, entry.condition)
        || !boolean(e, "check-target", entry.checkTarget))
        return false;
    // packagePath() accepts every partition, so a link on /boot gets through the chain above and
    // is stopped here.
    if (!isValidLinkPath(entry.destination))
        return fail(e, QStringLiteral("links can only be created under /rootfs, not at %1").arg(entry.destination));
    // The target may be relative and is kept as written, unlike source paths, because it has its
    // meaning on the instrument.
    if (entry.target.isEmpty() || !isLatin1(entry.target))
        return fail(e, QStringLiteral("the target must be a non-empty Latin-1 text"));
    // A link takes no mode attribute; its entry is marked as leaving the mode alone.
    entry.mode = 0xFFFF;
    entry.hasMode = true;
    return true;
}

// The build machine's owners mean nothing on the instrument: members are
// root's unless the manifest names other owners or asks to keep the source's.
bool Parser::tarOwners(const QDomElement &e, ManifestEntry &entry)
{
    if (!boolean(e, "preserve-owners", entry.preserveOwners))
        return false;
    // Presence decides, not the value: uid="0" is refused too when the source's owners are kept,
    // although 0 is the default.
    for (const char *attribute : {"uid", "gid", "user", "group"}) {
        if (entry.preserveOwners && e.hasAttribute(QLatin1String(attribute)))
            return fail(e, QStringLiteral("%1 and preserve-owners=\"yes\" exclude each other").arg(QLatin1String(attribute)));
    }
    if (!u16(e, "uid", entry.uid, 0) || !u16(e, "gid", entry.gid, 0))
        return false;
    entry.user = e.attribute(QStringLiteral("user"));
    entry.group = e.attribute(QStringLiteral("group"));
    // Empty names pass, since that is how an absent user or group is stored.
    for (const QString &name : {entry.user, entry.group}) {
        if (name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char(':'))
            || name.contains(QLatin1Char('\n')) || !isLatin1(name))
            return fail(e, QStringLiteral("the owner name \"%1\" must be a plain Latin-1 word").arg(name));
    }
    return true;
}

bool Parser::tar(const QDomElement &e, ManifestEntry &entry)
{
    entry.kind = ManifestEntry::Tar;
    if (!onlyAttributes(e, {"source", "destination", "name", "compression", "condition", "post-tar", "uid", "gid",
                            "user", "group", "preserve-owners"})
        || !sourcePath(e, "source", entry.source) || !packagePath(e, "destination", entry.destination)
        || !conditionOf(e, entry.condition) || !tarOwners(e, entry))
        return false;
    // These names belong to the archive and are separate from those of a file entry: gzip and
    // bzip2 are valid here, zlib and flac are not.
    const QString compression = e.attribute(QStringLiteral("compression"), QStringLiteral("none"));
    if (compression == QLatin1String("none"))
        entry.tarCompression = ManifestEntry::TarPlain;
    else if (compression == QLatin1String("gzip"))
        entry.tarCompression = ManifestEntry::TarGzip;
    else if (compression == QLatin1String("bzip2"))
        entry.tarCompression = ManifestEntry::TarBzip2;
    else
        return fail(e, QStringLiteral("compression=\"%1\" must be none, gzip or bzip2").arg(compression));
    // "/rootfs/opt//" becomes "/rootfs/opt". The size test keeps a lone "/" from being emptied.
    while (entry.destination.size() > 1 && entry.destination.endsWith(QLatin1Char('/')))
        entry.destination.chop(1);
    // An absent name leaves the target empty, meaning that none was chosen; an explicit empty name
    // is an error. That is why presence is tested as well as content.
    entry.target = e.attribute(QStringLiteral("name"));
    if (e.hasAttribute(QStringLiteral("name"))
        && (entry.target.isEmpty() || entry.target.contains(QLatin1Char('/')) || !isLatin1(entry.target)))
        return fail(e, QStringLiteral("name=\"%1\" must be a plain file name").arg(entry.target));
    // The script after unpacking is optional, but once named its path must not be empty.
    if (e.hasAttribute(QStringLiteral("post-tar")) && !sourcePath(e, "post-tar", entry.postTar))
        return false;
    return true;
}

bool Parser::document(const QDomElement &root, Manifest &out)
{
    // Faults of the document element end the reading at once, with the message of fail() as the
    // whole error.
    if (root.tagName() != QLatin1String("package"))
        return fail(root, QStringLiteral("the document element must be <package>"));
    if (!onlyAttributes(root, {}))
        return false;
    // Every element is checked, so that one run shows all that needs mending.
    QStringList errors;
    // Copies the latest message, so it has to follow the failed call directly. With a limit of 3,
    // the fourth fault adds the closing line and the fifth adds nothing, because the list has then
    // grown past the limit.
    const auto record = [&]() {
        if (errors.size() < ManifestReader::ErrorLimit)
            errors << error;
        else if (errors.size() == ManifestReader::ErrorLimit)
            errors << QStringLiteral("%1: too many errors; the rest of the manifest is not shown").arg(name);
    };
    bool haveHeader = false;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        if (tag == QLatin1String("header")) {
            // A second header is reported but not read, so the values of the first are not
            // overwritten.
            if (haveHeader) {
                fail(e, QStringLiteral("a package has one header"));
                record();
                continue;
            }
            // Set before the header is read, so a faulty header is not reported as missing as
            // well.
            haveHeader = true;
            out.headerLine = e.lineNumber();
            if (!header(e, out.header))
                record();
            continue;
        }
        // A fresh entry for each element, so nothing carries over from the one before.
        ManifestEntry entry;
        entry.line = e.lineNumber();
        bool ok = false;
        if (tag == QLatin1String("script"))
            ok = script(e, entry);
        else if (tag == QLatin1String("sysfile"))
            ok = sysFile(e, entry);
        else if (tag == QLatin1String("dir"))
            ok = dir(e, entry);
        else if (tag == QLatin1String("file"))
            ok = file(e, entry);
        else if (tag == QLatin1String("link"))
            ok = link(e, entry);
        else if (tag == QLatin1String("tar"))
            ok = tar(e, entry);
        else
            fail(e, QStringLiteral("unknown element (header, script, sysfile, dir, file, link and tar are known)"));
        // Appending in document order matters, as the entries are the chunks in the order they are
        // written.
        if (ok)
            out.entries.append(entry);
        else
            record();
    }
    // This can be known only after the loop, because the header need not be the first element.
    if (!haveHeader) {
        fail(root, QStringLiteral("the <header> element is missing"));
        record();
    }
    // Replaces the last single message by the whole collection, which parse() hands to its caller.
    error = errors.join(QLatin1Char('\n'));
    return errors.isEmpty();
}

} // namespace

bool ManifestReader::read(const QString &path, Manifest &out, QString &error, const BuildClock &clock)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": cannot read the manifest: ") + file.errorString();
        return false;
    }
    // The base directory is made absolute, while messages keep the path as the caller wrote it.
    return parse(file.readAll(), path, QFileInfo(path).absolutePath(), out, error, clock);
}

// Can be called without a file: `name` serves for messages and as the manifest's path, and
// `baseDir` need not be related to it.
bool ManifestReader::parse(const QByteArray &xml, const QString &name, const QString &baseDir, Manifest &out,
                           QString &error, const BuildClock &clock)
{
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    // Malformed XML has no element to point at, so the message carries line and column from the
    // XML reader. `out` is untouched in this case.
    if (!document.setContent(xml, &message, &line, &column)) {
        error = QStringLiteral("%1:%2:%3: not well-formed XML: %4").arg(name).arg(line).arg(column).arg(message);
        return false;
    }
    // Clears what an earlier call may have left, since entries are appended.
    out = Manifest();
    out.path = name;
    // The bytes are kept as read and not written anew from the parsed tree, so comments and
    // spacing survive.
    out.xml = xml;
    Parser parser(name, baseDir, clock);
    // After a failure here `out` may hold the elements that were read without fault, so callers
    // must go by the return value.
    if (!parser.document(document.documentElement(), out)) {
        error = parser.error;
        return false;
    }
    return true;
}
