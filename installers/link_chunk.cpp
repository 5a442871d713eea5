/*
 * Creates one symbolic link of the update below the device root and confirms that it leads where
 * the package says. readBody consumes the chunk for both the write request walk and install.
 * install checks the condition and the link path, then hands the entry to createLink, which
 * replaces what is there, has verifyLink read the result back, and sets owner and time. The target
 * is kept in two forms: the text stored in the link and the absolute path it must lead to.
 */
#include "installers/link_chunk.h"

#include "core/command_runner.h"
#include "core/constants.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "installers/conditional_entry.h"
#include "installers/install_attributes.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <unistd.h>

namespace {

// The device root as link targets in packages name it.
const QLatin1String DeviceRoot("/emmc");
const QLatin1String RootFs("/rootfs");

// In a link chunk's entry, linkPath is where the link is made and destination is what it points
// to.
struct LinkFields {
    ChunkEntry entry;
    quint8 checkTarget = 0;
};

// Reads the whole body and its fill.
bool readBody(CompositeFile &package, qint64 bodySize, LinkFields &fields)
{
    BodyReader reader(package, bodySize);
    ChunkEntry &entry = fields.entry;
    LinkChunk::Fields parsed;
    const bool ok = LinkChunk::parse(reader, parsed);
    entry.attributes = parsed.attributes;
    entry.linkPath = parsed.linkPath;
    entry.destination = parsed.target;
    fields.checkTarget = parsed.checkTarget;
    if (!ok || !reader.skip(reader.remaining()))
        return false;
    Chunk::skipFill(package, bodySize);
    // The link's own path decides this, not its target, because the link is what gets written.
    entry.onExt3 = isExt3Destination(entry.linkPath);
    return true;
}

// The text the link is created with, and where it must then lead.
void linkTextAndExpectedTarget(const QString &target, const QString &linkDir, QString &text, QString &expected)
{
    // An absolute target is moved below the device root: "/usr/lib/a" becomes EmmcRoot() followed
    // by "/rootfs/usr/lib/a", which is both the text and the expected path.
    if (target.startsWith(QLatin1Char('/'))) {
        text = EmmcRoot() + LinkChunk::absoluteTargetInPackage(target);
        expected = text;
    } else {
        // A relative target is stored unchanged. For "../lib/a" in a link directory ending in
        // "/usr/bin", the expected path ends in "/usr/lib/a", provided that "/usr/lib" exists
        // there.
        text = target;
        const QFileInfo relative(target);
        QDir dir(linkDir);
        (void)dir.cd(relative.path()); // a missing directory leaves us in the link's own
        expected = dir.absolutePath();
        // A target with a trailing slash, such as "lib/", has no file name; its directory part is
        // then the whole expected path.
        if (!relative.fileName().isEmpty())
            expected += QLatin1Char('/') + relative.fileName();
    }
}

// A dangling link does not "exist" to a stat; the directory listing still shows it.
bool listedInItsDirectory(const QFileInfo &link)
{
    QString out;
    QString err;
    if (CommandRunner::run(QStringLiteral("ls -1"), link.absolutePath(), out, err) != 0) {
        CommandRunner::logOutput(err, true);
        return false;
    }
    // Whole lines are compared, so a longer name that merely contains the link's name does not
    // match.
    return out.split(QLatin1Char('\n')).contains(link.fileName());
}

// An empty result means that the link could not be read. The cleaning works on the text alone:
// ".." is folded without following further links, so the result can be compared with the expected
// path.
QString absoluteLinkTarget(const QFileInfo &link)
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the returned length has to bound the text.
    const ssize_t length = ::readlink(QFile::encodeName(link.filePath()).constData(), buffer, sizeof buffer);
    if (length < 0)
        return QString();
    QString text = QFile::decodeName(QByteArray(buffer, int(length)));
    if (!text.startsWith(QLatin1Char('/')))
        text = link.absolutePath() + QLatin1Char('/') + text;
    return QDir::cleanPath(text);
}

// The opening quote is written here, so text must begin with the closing one.
void logLinkError(const QString &linkPath, const QString &text)
{
    InstallLog::writeLine(QLatin1String("            ERROR: link '") + linkPath + text);
}

} // namespace

LinkChunk::LinkChunk(InstallProgressNotifier *notifier) : Chunk(LINK_CHUNK, notifier) {}

// "/emmc/rootfs/bin/sh" gives "/rootfs/bin/sh", "/rootfs/bin/sh" stays as it is, and "/bin/sh"
// gets "/rootfs" put in front. After "/emmc" is cut off nothing is added, so "/emmc/data/x" gives
// "/data/x".
QString LinkChunk::absoluteTargetInPackage(const QString &target)
{
    if (target.startsWith(DeviceRoot))
        return target.mid(DeviceRoot.size());
    return target.startsWith(RootFs) ? target : RootFs + target;
}

bool LinkChunk::parse(BodyReader &reader, Fields &out)
{
    // A link body carries no mode. Without this the default 0 would remain and read as permission
    // bits to set.
    out.attributes.mode = InstallAttributes::ModeUnchanged;
    return reader.readInt(out.attributes.uid) && reader.readInt(out.attributes.gid) &&
           reader.readInt(out.attributes.condition) && reader.readInt(out.checkTarget) &&
           reader.readString(out.linkPath) && reader.readString(out.target);
}

bool LinkChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    LinkFields fields;
    if (!readBody(package, chunkSize, fields))
        return false;
    const ChunkEntry &entry = fields.entry;
    // Tested before the link path, so a link that is left out cannot fail the walk with an
    // unsuitable path.
    if (!isConditionSatisfied(entry.attributes.condition))
        return true;
    if (!isValidLinkPath(entry.linkPath)) {
        InstallLog::writeLine(QLatin1String("\t\tcan't determine if there is write requests for link ") +
                              entry.linkPath + QLatin1String(" in partition not ext3."));
        return false;
    }
    // The partition of the link is marked, not that of the target: making a link does not write to
    // what it points to.
    setWriteRequest(partitionOfPath(entry.linkPath));
    return true;
}

bool LinkChunk::countBytesToProcess(CompositeFile &, ExtractionContext &context)
{
    // The same amount install reports, whether the link is created or left out.
    addBytesToProcess(context.chunkSize);
    return true;
}

// The write request walk reads the chunk to its end; the byte count does not touch the package.
bool LinkChunk::consumes(ChunkOperation operation) const { return operation == ChunkOperation::CheckWriteRequest; }

bool LinkChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    LinkFields fields;
    if (!readBody(package, chunkSize, fields))
        return false;
    const ChunkEntry &entry = fields.entry;

    if (!isConditionSatisfied(entry.attributes.condition)) {
        logConditionNotSatisfied(ConditionalEntry::Link, entry.attributes.condition, entry.linkPath);
        reportBytes(chunkSize);
        return true;
    }
    if (!isValidLinkPath(entry.linkPath)) {
        InstallLog::writeLine(QLatin1String("        can't create link ") + entry.linkPath +
                              QLatin1String(" in partition not ext3."));
        return false;
    }

    InstallLog::writeLine(QLatin1String("        creating link ") + entry.linkPath + QLatin1String(" --> ") +
                          entry.destination);
    // The value 1 alone demands an existing target; with any other value the link may dangle.
    if (!createLink(entry, context.dateTimeMode, fields.checkTarget == 1)) {
        InstallLog::writeLine(QLatin1String("        error creating link ") + entry.linkPath + QLatin1String("->") +
                              entry.destination);
        return false;
    }
    InstallLog::writeLine(QStringLiteral("        completed successfully."));
    reportBytes(chunkSize);
    return true;
}

bool createLink(const ChunkEntry &entry, int dateTimeMode, bool checkTarget)
{
    const QFileInfo link(EmmcRoot() + entry.linkPath);
    const QString linkFile = link.absoluteFilePath();
    // The parent directory is tested instead of the link path, since an old link there is about to
    // be replaced and where it leads does not matter.
    if (!QFileInfo(link.absolutePath()).isDir() || leadsOutOfEmmc(link.absolutePath())) {
        InstallLog::writeLine(QLatin1String("        invalid destination directory for link: '") + linkFile +
                              QLatin1Char('\''));
        return false;
    }
    // Whatever is there gives way; a directory stays, and the link then fails.
    (void)::unlink(QFile::encodeName(linkFile).constData());

    QString text;
    QString expected;
    linkTextAndExpectedTarget(entry.destination, link.absolutePath(), text, expected);
    // symlink refuses a name that is already taken, which is why the unlink has to come first.
    if (::symlink(QFile::encodeName(text).constData(), QFile::encodeName(linkFile).constData()) != 0)
        return false;

    if (!verifyLink(linkFile, expected, checkTarget)) {
        InstallLog::writeLine(QStringLiteral("        error occured verifiying link."));
        return false;
    }
    // A chmod would follow the link and change its target, so the mode is masked here whatever the
    // caller passed. The ext3 branch then sets the owner with lchown, on the link itself.
    InstallAttributes owner = entry.attributes;
    owner.mode = InstallAttributes::ModeUnchanged;
    if (!applyAttributes(linkFile, owner, true)) {
        InstallLog::writeLine(QLatin1String("    Failure setting attributes on link: '") + linkFile +
                              QLatin1Char('\''));
        return false;
    }

    // The stamp follows the link onto its target.
    stampDateTime(linkFile, dateTimeMode, StampedEntry::Other);
    return true;
}

// expectedTarget must be absolute and free of ".." and doubled slashes, because it is compared as
// text with a cleaned path. If it is empty, being a symbolic link is enough.
bool verifyLink(const QString &linkPath, const QString &expectedTarget, bool checkTarget)
{
    const QFileInfo link(linkPath);
    // exists() follows the link, so the directory listing is consulted just for a link that
    // dangles or is missing.
    if (!link.exists() && !listedInItsDirectory(link)) {
        logLinkError(linkPath, QStringLiteral("' doesn't exist."));
        return false;
    }
    if (!link.isSymbolicLink()) {
        logLinkError(linkPath, QStringLiteral("' isn't a valid link file."));
        return false;
    }
    if (expectedTarget.isEmpty())
        return true;

    const QString target = absoluteLinkTarget(link);
    if (target != expectedTarget) {
        logLinkError(linkPath, QLatin1String("': target file '") + target + QLatin1String("' differs from required '") +
                                   expectedTarget + QLatin1String("'."));
        return false;
    }
    // Reached after the texts have matched, so this asks solely whether something is there; a
    // target that is itself a dangling link counts as missing.
    if (checkTarget && !QFileInfo::exists(expectedTarget)) {
        logLinkError(linkPath, QStringLiteral("'  target file doesn't exist."));
        return false;
    }
    return true;
}
