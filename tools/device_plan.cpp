/*
 * Works out what a package would create, replace or leave alone in a directory tree that stands
 * for the device, and whether the new data fits. make() points the process-wide settings at the
 * tree, reads and verifies the package, collects the conditions its scripts set, and then runs one
 * pass per kind of content. The directory, archive, file and link passes record in a shared Run
 * the paths they would create, and later passes count on these, so the order of the passes
 * matters. Entries are judged against the tree as it is now, and installs() draws the verdict from
 * the problems and space figures.
 */
#include "tools/device_plan.h"

#include "core/condition_table.h"
#include "core/partition_table.h"
#include "core/paths.h"
#include "core/settings.h"
#include "install/keyring_location.h"
#include "installers/file_chunk.h"
#include "installers/tar_chunk.h"
#include "package/chunk.h"
#include "package/chunk_framing.h"
#include "package/composite_file.h"
#include "package/keyring.h"
#include "package/package_type.h"
#include "phases/sys_file_chunk.h"
#include "tools/install_rules.h"
#include "tools/package_inventory.h"
#include "tools/package_verifier.h"
#include "tools/tar_member_reader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>


#include <iterator>
#include <memory>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The installer's functions find the device through the sandbox settings;
// for the plan they point at the device tree, and afterwards back.
class DeviceSettings
{
public:
    DeviceSettings(const QString &emmcRoot, const QString &tempRoot)
    {
        // Saved in the order of Names, because the destructor pairs the two lists by index.
        for (const char *name : Names)
            saved.append(qgetenv(name));
        qputenv("VEX_EMMC_ROOT", QFile::encodeName(emmcRoot));
        qputenv("VEX_TEMP_ROOT", QFile::encodeName(tempRoot));
        qunsetenv("VEX_KEYRING"); // the device's own keyring file decides
        // Has to follow the changes above: what was resolved under the old variables is dropped
        // here and must not be worked out from them again.
        reload();
    }
    ~DeviceSettings()
    {
        for (int i = 0; i < int(std::size(Names)); ++i) {
            // A null value means the variable was not set before, so it is removed again instead
            // of being left behind as an empty one.
            if (saved.at(i).isNull())
                qunsetenv(Names[i]);
            else
                qputenv(Names[i], saved.at(i));
        }
        reload();
    }
    DeviceSettings(const DeviceSettings &) = delete;
    DeviceSettings &operator=(const DeviceSettings &) = delete;

private:
    static void reload()
    {
        Settings::reload();
        forgetResolvedEmmcRoot();
        resetPartitionTables();
        ConditionTable::reset();
    }
    static constexpr const char *Names[] = {"VEX_EMMC_ROOT", "VEX_TEMP_ROOT", "VEX_KEYRING"};
    QList<QByteArray> saved;
};

QString device(const QString &packagePath) { return EmmcRoot() + packagePath; }

// "/rootfs/opt" gives "/rootfs", and that gives an empty string. A path without a slash comes back
// unchanged, which is why the loops that climb with this function count slashes to stop.
QString parentOf(const QString &path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }

// The first part of a directory path that the device has as something other
// than a directory, so that the directory cannot be made; empty when none.
QString blockedBy(const QString &dir)
{
    QString blocked;
    // Climbs from the full path to the top and overwrites the result on the way, so the outermost
    // obstacle wins: for "/rootfs/a/b" with a plain file at "/rootfs/a" the result is "/rootfs/a".
    // A dangling link does not "exist" but still blocks, hence the separate isSymLink(); a link to
    // a directory passes, since isDir() follows it.
    for (QString part = dir; part.count(QLatin1Char('/')) >= 1 && !part.isEmpty(); part = parentOf(part)) {
        const QFileInfo there(device(part));
        if ((there.exists() || there.isSymLink()) && !there.isDir())
            blocked = part;
    }
    return blocked;
}

// The MD5 of a regular file on the device; empty for anything else.
QByteArray md5Of(const QString &path)
{
    QFile file(path);
    // Links are refused explicitly because isFile() follows them. An empty regular file still has
    // a 16-byte sum, so an empty result cannot be mistaken for one.
    if (!QFileInfo(path).isFile() || QFileInfo(path).isSymLink() || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    return hash.addData(&file) ? hash.result() : QByteArray();
}

QString linkText(const QString &path)
{
    char text[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    // readlink() does not terminate the text, so the returned count sets its length.
    return n < 0 ? QString() : QFile::decodeName(QByteArray(text, int(n)));
}

struct Member {
    QString name; // "bin/run"
    char type = '?';
    QByteArray md5;
    QString linkTarget;
};

// The members of a tar chunk's archive, read in place as the installer reads it.
bool readMembers(CompositeFile &package, qint64 offset, qint64 size, QList<Member> &members, QString &error)
{
    TarMemberReader reader(package, offset, size);
    if (!reader.open(error))
        return false;
    TarMember member;
    // next() returns false both at the end of the archive and on a failure; the error text tells
    // them apart below, so callers have to pass in an empty string.
    while (reader.next(member, error)) {
        Member m;
        m.name = member.path;
        // A hard link counts as a regular file, so that its content is hashed and compared like
        // that of any other file.
        m.type = member.type == TarMember::Directory ? 'd'
            : member.type == TarMember::Symlink      ? 'l'
            : member.type == TarMember::File || member.type == TarMember::HardLink ? '-'
                                                                                   : '?';
        m.linkTarget = member.type == TarMember::Symlink ? member.linkTarget : QString();
        if (m.type == '-') {
            QCryptographicHash hash(QCryptographicHash::Md5);
            const auto add = [&hash](QByteArrayView block, QString &) {
                hash.addData(block);
                return true;
            };
            if (!reader.readData(add, error))
                return false;
            m.md5 = hash.result();
        }
        if (!m.name.isEmpty())
            members.append(m);
    }
    return error.isEmpty();
}

} // namespace

// The state of one make() call, handed from pass to pass. Paths are kept as the package names
// them, without the device root, and device() adds the root when the tree is asked.
struct DevicePlan::Run {
    PackageInventory inventory;
    CompositeFile package;
    QSet<int> conditionScripts;
    QSet<QString> dirs;  // package paths that are directories once the earlier phases ran
    QSet<QString> paths; // every other package path the package creates
    bool systemPart = false;

    // The directory exists on the device or an earlier phase makes it.
    bool willBeDir(const QString &path) const { return dirs.contains(path) || QFileInfo(device(path)).isDir(); }
    bool willExist(const QString &path) const
    {
        // QFileInfo::exists() follows links, so a dangling link on the device does not count as an
        // existing path.
        return dirs.contains(path) || paths.contains(path) || QFileInfo::exists(device(path));
    }
    void makesDir(QString path)
    {
        // Enters the path and its parents: "/rootfs/opt/x" adds itself, "/rootfs/opt" and, after
        // the loop, "/rootfs". A later pass can then find any level of it with a plain lookup.
        for (; path.count(QLatin1Char('/')) > 1; path = parentOf(path))
            dirs.insert(path);
        dirs.insert(path);
    }
};

DevicePlan::Entry &DevicePlan::add(Run &run, int chunk, const QString &kind, const QString &path)
{
    // Starts the entry for a chunk and settles its condition; the caller fills in action or
    // problem. The returned reference points into `planned` and is good only until the next
    // append. A negative chunk index means there is no chunk to take a condition from.
    Entry e;
    e.kind = kind;
    e.path = path;
    if (chunk >= 0) {
        const ChunkRecord &c = run.inventory.chunks.at(chunk);
        if (c.hasCondition && !ConditionTable::isUnconditional(c.condition)) {
            e.condition = c.condition;
            // With no script in the package for this condition, nothing can turn it on. The entry
            // stays in the plan as Skipped, with a note and no problem, so it does not stop the
            // installation.
            if (!run.conditionScripts.contains(c.condition)) {
                e.action = Entry::Skipped;
                e.note = QStringLiteral("no condition script sets condition %1: never installed").arg(c.condition);
            }
        }
    }
    planned.append(e);
    return planned.last();
}

void DevicePlan::planSystemFiles(Run &run)
{
    QSet<quint32> seen;
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        const QString destination = InstallRules::systemFileDestination(c.type);
        if (destination.isEmpty() || seen.contains(c.type))
            continue;
        seen.insert(c.type); // the installer takes the first of each kind
        const bool kernel = c.type == USER_KERNEL_CHUNK;
        // The kernel goes with the system part of a package, the other system files with the boot
        // and service part, so a package type can bring one without the other.
        if (!(kernel ? run.systemPart : writesBootAndService(type)))
            continue;
        Entry &e = add(run, i, QStringLiteral("system file"), destination);
        const QString dir = parentOf(destination);
        const QByteArray existing = md5Of(device(destination));
        // Only the device is asked for the directory, not run.dirs: this pass comes before the
        // package's own directories are made.
        if (!QFileInfo(device(dir)).isDir())
            e.problem = QStringLiteral("the device has no %1").arg(dir);
        else if (existing.isEmpty())
            e.action = Entry::Create;
        else
            e.action = existing == c.digest ? Entry::Unchanged : Entry::Replace;
    }
}

void DevicePlan::planDirectories(Run &run)
{
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        if (c.type != DIR_CHUNK)
            continue;
        Entry &e = add(run, i, QStringLiteral("dir"), c.name);
        // A skipped directory is not recorded in the run, so files below it are still reported if
        // the device lacks it.
        if (e.action == Entry::Skipped)
            continue;
        const QFileInfo there(device(c.name));
        const QString blocked = blockedBy(c.name);
        if (hasDotDotComponent(c.name) || leadsOutOfEmmc(device(c.name)))
            e.problem = QStringLiteral("the path leads out of the device");
        else if (!blocked.isEmpty())
            e.problem = QStringLiteral("the device has something other than a directory at %1").arg(blocked);
        else
            e.action = there.isDir() ? Entry::Unchanged : Entry::Create;
        // Recorded even when the entry has a problem, so that the files below it do not each
        // repeat the complaint about a missing directory.
        run.makesDir(c.name);
    }
}

void DevicePlan::planTars(Run &run)
{
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        if (c.type != TAR_CHUNK)
            continue;
        Entry &tar = add(run, i, QStringLiteral("tar"), c.name);
        if (tar.action == Entry::Skipped)
            continue;
        const QString dir = parentOf(c.name);
        // The directory is tested here, not the archive's own path, because the members are
        // unpacked next to that path and the archive itself is not stored.
        if (hasDotDotComponent(c.name) || leadsOutOfEmmc(device(dir)))
            tar.problem = QStringLiteral("the path leads out of the device");
        else if (!run.willBeDir(dir))
            tar.problem = QStringLiteral("the device has no directory %1 and the package makes none").arg(dir);
        // Copied now because the appends below may move the list's storage and leave `tar`
        // dangling. For the same reason the archive's entry is reached by index at the end.
        const int condition = tar.condition;
        QList<Member> members;
        QString error;
        if (!readMembers(run.package, c.payloadOffset, c.payloadSize, members, error)) {
            tar.problem = QStringLiteral("the archive cannot be read: ") + error;
            continue;
        }
        const qsizetype tarIndex = planned.size() - 1;
        Entry::Action tarAction = Entry::Unchanged; // the archive itself is never written
        const QString base = TarChunk::baseOf(c.name.mid(c.name.lastIndexOf(QLatin1Char('/')) + 1));
        for (const Member &m : members) {
            // The describing members and the script are removed once checked.
            if (m.name == base + QLatin1String("_tart") || m.name == base + QLatin1String("_md5")
                || m.name == QLatin1String("post_tar.sh"))
                continue;
            // Member names are relative to the directory that holds the archive: "bin/run" in an
            // archive named "/rootfs/opt/x.tar" lands at "/rootfs/opt/bin/run".
            const QString path = dir + QLatin1Char('/') + m.name;
            Entry e;
            e.kind = QStringLiteral("member");
            e.path = path;
            e.condition = condition;
            const QFileInfo there(device(path));
            if (m.type == 'd') {
                e.action = there.isDir() ? Entry::Unchanged : there.exists() ? Entry::Replace : Entry::Create;
                run.makesDir(path);
            } else if (m.type == 'l') {
                // isSymLink() comes first, so a dangling link on the device is still compared by
                // its text. The raw text is compared, not the place it leads to: a relative and an
                // absolute link to the same file count as different.
                e.action = there.isSymLink() ? (linkText(device(path)) == m.linkTarget ? Entry::Unchanged : Entry::Replace)
                                             : there.exists() ? Entry::Replace : Entry::Create;
                run.paths.insert(path);
            } else {
                const QByteArray existing = md5Of(device(path));
                // The sum alone cannot decide on Create, since a directory at that path also gives
                // an empty one. The extra exists() test turns that case into Replace for a regular
                // member.
                e.action = existing.isEmpty() && !there.exists() ? Entry::Create
                    : existing == m.md5 ? Entry::Unchanged
                                        : Entry::Replace;
                run.paths.insert(path);
            }
            planned.append(e);
            // The archive takes the strongest action among its members: Replace over Create over
            // Unchanged. Unchanged, Create, Replace, Create ends as Replace, because Create is
            // taken only while the result is still Unchanged.
            if (e.action == Entry::Replace || (e.action == Entry::Create && tarAction == Entry::Unchanged))
                tarAction = e.action;
        }
        planned[tarIndex].action = tarAction;
    }
}

void DevicePlan::planFiles(Run &run)
{
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        if (c.type != FILE_CHUNK)
            continue;
        Entry &e = add(run, i, QStringLiteral("file"), c.name);
        run.paths.insert(c.name);
        if (e.action == Entry::Skipped)
            continue;
        const QString dir = parentOf(c.name);
        const QFileInfo there(device(c.name));
        if (hasDotDotComponent(c.name) || leadsOutOfEmmc(device(c.name)))
            e.problem = QStringLiteral("the path leads out of the device");
        else if (!run.willBeDir(dir))
            e.problem = QStringLiteral("the device has no directory %1 and the package makes none").arg(dir);
        else if (there.isDir())
            e.problem = QStringLiteral("the device has a directory there");
        else if (!there.exists())
            e.action = Entry::Create;
        else
            e.action = md5Of(device(c.name)) == c.digest ? Entry::Unchanged : Entry::Replace;
    }
}

void DevicePlan::planLinks(Run &run)
{
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        if (c.type != LINK_CHUNK)
            continue;
        Entry &e = add(run, i, QStringLiteral("link"), c.name);
        if (e.action == Entry::Skipped)
            continue;
        // The target as a package path, so that it can be looked up both in the run and, through
        // device(), on the tree.
        const QString expected = InstallRules::linkTargetInPackage(c.name, c.target);
        const QFileInfo there(device(c.name));
        if (!run.willBeDir(parentOf(c.name)))
            e.problem = QStringLiteral("the device has no directory %1 and the package makes none").arg(parentOf(c.name));
        else if (there.isSymLink())
            e.action = QFile::symLinkTarget(device(c.name)) == device(expected) ? Entry::Unchanged : Entry::Replace;
        else if (there.isDir()) // the installer removes files and links only
            e.problem = QStringLiteral("the device has a directory there");
        else
            e.action = there.exists() ? Entry::Replace : Entry::Create;
        // Skipped when a problem is already set, so that the first reason is kept. A missing
        // target fails the plan only if the chunk asks for the check; otherwise it is a note,
        // which installs() does not look at.
        if (e.problem.isEmpty() && !run.willExist(expected)) {
            if (c.checkTarget)
                e.problem = QStringLiteral("check-target: the target %1 is neither on the device nor in the package")
                                .arg(expected);
            else
                e.note = QStringLiteral("the target %1 is missing: the link dangles").arg(expected);
        }
        // Entered after the test above, so a link may rely on an earlier link of the package, but
        // not on itself or a later one unless the device already has it.
        run.paths.insert(c.name);
    }
}

// The installer's own walk over one file or tar chunk, on the device tree:
// what it adds to the partition's required bytes when the chunk installs.
void DevicePlan::planSpace(Run &run)
{
    qint64 always[PartitionCount] = {};
    QHash<int, QList<qint64>> byCondition; // the most each condition's chunks add
    for (int i = 0; i < run.inventory.chunks.size(); ++i) {
        const ChunkRecord &c = run.inventory.chunks.at(i);
        if (c.type != FILE_CHUNK && c.type != TAR_CHUNK)
            continue;
        const bool conditional = c.hasCondition && !ConditionTable::isUnconditional(c.condition);
        const int partition = partitionOfPath(c.name);
        // Chunks whose condition no script sets are not installed and take no space, and a path
        // outside the known partitions has no total to be added to.
        if ((conditional && !run.conditionScripts.contains(c.condition)) || partition == NO_PARTITION)
            continue;
        // Cleared for every chunk, so that requiredBytes() below gives this chunk's share alone
        // and no condition set for an earlier chunk carries over.
        resetPartitionTables();
        ConditionTable::reset();
        if (conditional)
            ConditionTable::setCondition(c.condition, true);
        ExtractionContext context;
        context.path = TempRoot();
        context.chunkSize = c.size;
        // Each chunk is sought from its own offset, just past its header, so it does not matter
        // where the walk over the previous one stopped.
        bool counted = run.package.seek(c.offset + ChunkHeaderSize);
        if (counted && c.type == FILE_CHUNK)
            counted = FileChunk(nullptr).computeRequiredSpace(run.package, context);
        else if (counted)
            counted = TarChunk(nullptr).computeRequiredSpace(run.package, context);
        // Reported for the package as a whole, which makes installs() false; the remaining chunks
        // are still counted.
        if (!counted) {
            packageProblems << QStringLiteral("%1: the installer cannot work out the space it needs").arg(c.name);
            continue;
        }
        if (!conditional) {
            always[partition] += requiredBytes(partition);
            continue;
        }
        // Sums are kept per condition and partition, because all chunks under one condition are
        // installed or left out together.
        QList<qint64> &sums = byCondition[c.condition];
        if (sums.isEmpty())
            sums = QList<qint64>(PartitionCount, 0);
        sums[partition] += requiredBytes(partition);
    }
    resetPartitionTables();
    ConditionTable::reset();

    for (int id = 0; id < PartitionCount; ++id) {
        Partition p;
        p.name = partitionName(id);
        p.required = always[id];
        // A condition that would free space is counted as zero, since its script may say no. With
        // 100 bytes unconditional, +50 under one condition and -30 under another, the figure is
        // 150, not 120. Unconditional savings do count, so the total may be zero or less; such a
        // partition is not looked at and keeps fits = true.
        for (const QList<qint64> &sums : std::as_const(byCondition))
            p.required += qMax<qint64>(0, sums.at(id));
        if (p.required > 0) {
            p.needed = requiredFreeSpace(p.required);
            struct statvfs fs {};
            // df -k reports whole KiB; the installer multiplies them back.
            if (::statvfs(QFile::encodeName(device(p.name)).constData(), &fs) == 0)
                p.available = qint64(fs.f_bavail) * qint64(fs.f_frsize) / 1024 * 1024;
            p.fits = p.available >= p.needed;
        }
        // Partitions that need nothing are listed too, so the position in `space` equals the
        // partition's id.
        space.append(p);
    }
}

bool DevicePlan::make(const QString &packagePath, const QString &deviceDir)
{
    // Results of an earlier call are dropped, so one object can plan several packages in turn.
    planned.clear();
    space.clear();
    packageProblems.clear();
    packageNotes.clear();
    why.clear();
    if (!QFileInfo(deviceDir).isDir()) {
        why = deviceDir + QStringLiteral(": not a directory");
        return false;
    }
    QTemporaryDir scratch; // the tar walk extracts each listing there
    if (!scratch.isValid()) {
        why = QStringLiteral("no temporary directory: ") + scratch.errorString();
        return false;
    }
    const QString packageFile = QFileInfo(packagePath).absoluteFilePath();
    // Needed before anything asks for the device root or the keyring, and in force until make()
    // returns by whichever path. Being declared after `scratch`, it is destroyed first, so the old
    // settings are back before the temporary directory is removed.
    DeviceSettings settings(QFileInfo(deviceDir).absoluteFilePath(), scratch.path());

    Run run;
    if (!run.inventory.read(packageFile)) {
        why = run.inventory.error;
        return false;
    }
    Keyring keyring;
    const KeyringLocation location = keyringLocation();
    const bool keyed = !location.path.isEmpty() && QFileInfo::exists(location.path);
    QString error;
    // A device without a keyring file is no error: the verifier is then given none. A keyring that
    // is there but cannot be loaded ends the plan with a problem. The result is still true,
    // because "would not install" is an answer, while false means that no plan could be made.
    if (keyed && !keyring.load(location.path, error)) {
        packageProblems << QStringLiteral("the device's keyring %1: %2").arg(location.path, error);
        return true;
    }
    PackageVerifier verifier(key);
    verifier.setKeyring(keyed ? &keyring : nullptr);
    (void)verifier.verify(packageFile, run.inventory); // its findings are the package's part of the answer
    for (const PackageVerifier::Finding &f : verifier.findings())
        (f.error ? packageProblems : packageNotes) << f.line;
    // Without a valid header there is no package type to choose the passes by, so the plan
    // consists of the verifier's findings alone.
    if (!run.inventory.header.valid)
        return true;

    type = run.inventory.header.fields.typeCode;
    run.systemPart = writesSystemPart(type);
    run.package.setFileName(packageFile);
    if (!run.package.open(QIODevice::ReadOnly)) {
        why = packageFile + QStringLiteral(": cannot be opened");
        return false;
    }
    // All scripts are gathered before the first pass, because add() decides from this set whether
    // a conditional chunk can be installed, wherever its script stands in the package.
    for (const ChunkRecord &c : std::as_const(run.inventory.chunks)) {
        if (c.type == SCRIPT_CHUNK && c.hasCondition && !ConditionTable::isUnconditional(c.condition))
            run.conditionScripts.insert(c.condition);
        if (c.type == SCRIPT_CHUNK && c.name == QLatin1String("format.sh") && run.systemPart)
            packageNotes << QStringLiteral("format.sh runs before the space check: this plan assumes it leaves the "
                                           "partitions as they are");
    }
    // The installer's order: system files, directories, archives, files, links.
    planSystemFiles(run);
    if (run.systemPart) {
        planDirectories(run);
        planTars(run);
        planFiles(run);
        planLinks(run);
        planSpace(run);
    }
    return true;
}

bool DevicePlan::installs() const
{
    // Only problems and lack of space count; notes and skipped entries do not. A problem on a
    // conditional entry counts as well, even though its script might say no. Ask only after make()
    // returned true: a call that failed early leaves the lists empty, and empty lists give true
    // here.
    if (!packageProblems.isEmpty())
        return false;
    for (const Entry &e : planned) {
        if (!e.problem.isEmpty())
            return false;
    }
    for (const Partition &p : space) {
        if (!p.fits)
            return false;
    }
    return true;
}
