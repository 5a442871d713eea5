/*
 * Predicts, from a planned list of chunks, where the installer would fail or skip something, and
 * returns the findings as errors and warnings. Checker does one run: it first collects the scripts
 * and their conditions, then indexes the destinations of the chunks that would be installed, and
 * only then checks the header and the chunks against those indexes. The order is needed because
 * installed() looks up the condition scripts and the chunk checks look up the destinations. Two
 * functions that work without a Checker map a system file type to its path and a link to the path
 * of its target.
 */
#include "tools/install_rules.h"

#include "core/condition_table.h"
#include "core/constants.h"
#include "core/partition_table.h"
#include "installers/link_chunk.h"
#include "package/chunk.h"
#include "package/header_chunk.h"
#include "package/package_type.h"
#include "phases/sys_file_chunk.h"
#include "tools/format_names.h"

#include <QDir>
#include <QHash>
#include <QSet>

namespace {

// These are the chunks a package without a system part leaves unused; checkChunk warns about them.
// The user kernel belongs here although it is a system file.
bool isSystemPartChunk(quint32 type)
{
    return type == SCRIPT_CHUNK || type == DIR_CHUNK || type == FILE_CHUNK || type == LINK_CHUNK
        || type == TAR_CHUNK || type == USER_KERNEL_CHUNK;
}

// The types whose condition decides whether they are installed. A script's condition works the
// other way round: the script is what makes that condition available to the others.
bool readsCondition(quint32 type)
{
    return type == DIR_CHUNK || type == FILE_CHUNK || type == LINK_CHUNK || type == TAR_CHUNK;
}

// The range test relies on the chunk codes: each code from SERVICE_KERNEL_CHUNK to UBOOT_CHUNK has
// to be a boot or service file, so a new code put between them would count as one.
bool isBootOrServiceFile(quint32 type) { return type >= SERVICE_KERNEL_CHUNK && type <= UBOOT_CHUNK; }

// Directories every instrument's root file system has, as any Linux system
// that runs the installer's shell scripts does. A partition root exists by
// definition: it is the mount point.
constexpr const char *StandardDirectories[] = {
    "/rootfs/bin", "/rootfs/dev", "/rootfs/etc",     "/rootfs/lib",     "/rootfs/sbin",     "/rootfs/tmp",
    "/rootfs/usr", "/rootfs/var", "/rootfs/usr/bin", "/rootfs/usr/lib", "/rootfs/usr/sbin",
};

// Expects a cleaned path: with a trailing slash the root would not equal its name.
bool isPartitionRoot(const QString &cleanPath)
{
    const PartitionId partition = partitionOfPath(cleanPath);
    return partition != NO_PARTITION && cleanPath == partitionName(partition);
}

bool existsOnEveryInstrument(const QString &cleanPath)
{
    if (isPartitionRoot(cleanPath))
        return true;
    for (const char *dir : StandardDirectories) {
        // Whole paths are compared, so /rootfs/usr/lib is known to exist but /rootfs/usr/lib/app
        // is not.
        if (cleanPath == QLatin1String(dir))
            return true;
    }
    return false;
}

// The directory an entry is installed in, as the installer takes it: what
// comes before the last "/" of the path (a tar chunk's archive path names
// its destination directory so).
QString parentOf(const QString &cleanPath) { return cleanPath.left(cleanPath.lastIndexOf(QLatin1Char('/'))); }

// A name the installer opens as a directory, never as a file of its own.
bool namesADirectory(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1String("/."));
}

// Names the chunk in messages about files and links; any other type would be called a file too.
QString kindOf(quint32 type) { return type == LINK_CHUNK ? QStringLiteral("link") : QStringLiteral("file"); }

// One pass over one package. It holds a reference to the package and fills its indexes in run(),
// so an instance serves a single run and must not outlive the package.
class Checker
{
public:
    explicit Checker(const PlannedPackage &package) : p(package) {}

    QList<RuleFinding> run();

private:
    void error(RuleFinding::Subject subject, int chunk, const QString &text) { add(subject, chunk, true, text); }
    void warning(RuleFinding::Subject subject, int chunk, const QString &text) { add(subject, chunk, false, text); }
    // chunk is the index in the planned list, or -1 for findings on the header.
    void add(RuleFinding::Subject subject, int chunk, bool isError, const QString &text)
    {
        RuleFinding f;
        f.subject = subject;
        f.chunk = chunk;
        f.error = isError;
        f.text = text;
        findings.append(f);
    }

    // Without a header the package type is unknown, and the system part is taken as installed so
    // that its chunks still get checked.
    bool systemPart() const { return !p.hasHeader || writesSystemPart(p.packageType); }
    bool conditionCanHold(int condition) const
    {
        return ConditionTable::isUnconditional(condition) || conditionScripts.contains(condition);
    }
    bool installed(const PlannedChunk &c) const
    {
        return systemPart() && (!readsCondition(c.type) || conditionCanHold(c.condition));
    }
    // True when `provider` is installed in every run that installs `entry`.
    static bool alwaysWith(const PlannedChunk &provider, const PlannedChunk &entry)
    {
        // Different conditions are taken as independent. With 5 and 6 as two real conditions, a
        // provider under 5 covers an entry under 5, but not one under 6 nor an unconditional
        // entry; an unconditional provider covers all three.
        return ConditionTable::isUnconditional(provider.condition) || provider.condition == entry.condition;
    }
    void indexDestinations();
    void checkHeader();
    void checkChunk(int index);
    void checkLinkTarget(int index);
    void checkNamesAFile(int index);
    void checkParent(int index);
    void checkSameDestination(int index);

    const PlannedPackage &p;
    QSet<int> conditionScripts;
    QSet<QString> scripts;
    // Installed chunks by cleaned path: the directories dir chunks create
    // (their paths and the parents made on the way), the files file chunks
    // write, and the destination directories of tar chunks.
    QHash<QString, QList<int>> createdDirs;
    QHash<QString, QList<int>> writtenFiles;
    QList<int> tars;
    // Installed dir, file, link and tar chunks by what ends at their path;
    // files and links share one name space.
    static QString destinationKey(quint32 type, const QString &cleanPath)
    {
        return QString::number(type == LINK_CHUNK ? quint32(FILE_CHUNK) : type) + QLatin1Char(':') + cleanPath;
    }
    QHash<QString, QList<int>> byDestination;
    QList<RuleFinding> findings;
};

// Needs conditionScripts to be filled, because installed() depends on it. Chunks are visited in
// package order, so each list of indexes is ascending.
void Checker::indexDestinations()
{
    for (int i = 0; i < p.chunks.size(); ++i) {
        const PlannedChunk &c = p.chunks.at(i);
        // A chunk that is skipped or lies on no partition cannot provide or clash with anything,
        // so it stays out of the indexes.
        if (!readsCondition(c.type) || !installed(c) || partitionOfPath(c.name) == NO_PARTITION)
            continue;
        const QString path = QDir::cleanPath(c.name);
        byDestination[destinationKey(c.type, path)].append(i);
        if (c.type == DIR_CHUNK) {
            // Walks up from the directory to just below the partition root: /rootfs/opt/a is filed
            // under itself and under /rootfs/opt.
            for (QString dir = path; !dir.isEmpty() && !isPartitionRoot(dir); dir = parentOf(dir))
                createdDirs[dir].append(i);
        } else if (c.type == FILE_CHUNK) {
            writtenFiles[path].append(i);
        } else if (c.type == TAR_CHUNK) {
            tars.append(i);
        }
    }
}

QList<RuleFinding> Checker::run()
{
    // All scripts are gathered before any entry is judged, so a script that comes after the
    // entries of its condition still counts.
    for (const PlannedChunk &c : p.chunks) {
        if (c.type != SCRIPT_CHUNK)
            continue;
        scripts.insert(c.name);
        if (!ConditionTable::isUnconditional(c.condition))
            conditionScripts.insert(c.condition);
    }
    indexDestinations();
    checkHeader();
    QSet<quint32> sysFilesSeen;
    for (int i = 0; i < p.chunks.size(); ++i) {
        const quint32 type = p.chunks.at(i).type;
        if (SysFileChunk::isInstalledSysFileType(int(type))) {
            // Later chunks of a type each get the warning, and still go through checkChunk below.
            if (sysFilesSeen.contains(type))
                warning(RuleFinding::Chunk, i, QStringLiteral("a second %1 chunk: the installer extracts the first one only")
                                                   .arg(FormatNames::chunkType(type)));
            sysFilesSeen.insert(type);
        }
        checkChunk(i);
    }
    return findings;
}

void Checker::checkHeader()
{
    if (!p.hasHeader)
        return;
    // A version mismatch does not end the checks; an unknown package type does, because the rules
    // below depend on the type.
    if (!isCompatibleInstallerLib(p.installerLibMajor))
        error(RuleFinding::Header, -1, QStringLiteral("built with package library v%1; the installer requires v%2")
                                           .arg(p.installerLibText, InstallerPkgLibVersion()));
    if (!isKnownPackageType(p.packageType)) {
        error(RuleFinding::Header, -1, QStringLiteral("package type %1: the installer installs types 1, 2 and 3 only")
                                           .arg(p.packageType));
        return;
    }
    if (!writesSystemPart(p.packageType))
        return;
    if (requiresSystemScripts(p.packageType)) {
        for (const char *script : SystemScripts) {
            const QString name = QLatin1String(script);
            if (!scripts.contains(name))
                error(RuleFinding::Header, -1, QStringLiteral("a type %1 package needs the script \"%2\": the installer "
                                                              "runs it whether or not the package carries it")
                                                   .arg(p.packageType)
                                                   .arg(name));
        }
    } else if (scripts.isEmpty()) {
        // Running the condition scripts fails when the package has no script chunk at all.
        error(RuleFinding::Header, -1, QStringLiteral("a type %1 package needs at least one script chunk: without one "
                                                      "the installer fails at \"Executing condition scripts...\"")
                                           .arg(p.packageType));
    }
}

// Goes from the most general reason to skip a chunk to the details of its destination, and returns
// at the first one that makes the rest pointless. That gives a chunk that would not be installed
// one finding instead of several about its path.
void Checker::checkChunk(int index)
{
    const PlannedChunk &c = p.chunks.at(index);
    const quint32 type = c.type;
    // The integrity chunk is checked on its own, before any rule applies.
    if (type == SIGNATURE_CHUNK)
        return;
    if (type >= CHUNK_TYPE_COUNT) {
        warning(RuleFinding::Chunk, index, QStringLiteral("an unknown chunk type, skipped by the installer"));
        return;
    }
    if (SysFileChunk::isLauncherFileType(int(type))) {
        warning(RuleFinding::Chunk, index, QStringLiteral("a file of the update launcher: this installer never extracts it"));
        return;
    }
    if (p.hasHeader && isKnownPackageType(p.packageType)) {
        if (isBootOrServiceFile(type) && !writesBootAndService(p.packageType)) {
            warning(RuleFinding::Chunk, index, QStringLiteral("a type %1 package installs no boot or service file: "
                                                              "the installer ignores this chunk")
                                                   .arg(p.packageType));
            return;
        }
        if (isSystemPartChunk(type) && !writesSystemPart(p.packageType)) {
            warning(RuleFinding::Chunk, index, QStringLiteral("a type %1 package installs only boot and service files: "
                                                              "the installer ignores this chunk")
                                                   .arg(p.packageType));
            return;
        }
    }
    if (type == SCRIPT_CHUNK && (c.name.isEmpty() || c.name.contains(QLatin1Char('/'))))
        error(RuleFinding::Chunk, index, QStringLiteral("the script name must be a plain file name"));
    // Scripts and system files stop here; what follows is about entries with a destination path
    // and a condition.
    if (!readsCondition(type))
        return;
    if (!conditionCanHold(c.condition)) {
        error(RuleFinding::Chunk, index, QStringLiteral("condition %1 has no condition script: the installer always "
                                                        "skips this chunk")
                                             .arg(c.condition));
        return;
    }
    // Links have a narrower rule than the rest: /rootfs/ is the one place allowed, where files,
    // directories and archives may go to any partition.
    if (type == LINK_CHUNK) {
        if (!isValidLinkPath(c.name)) {
            error(RuleFinding::Chunk, index, QStringLiteral("links can only be created under /rootfs/"));
            return;
        }
        if (c.checkTarget)
            checkLinkTarget(index);
    } else if (partitionOfPath(c.name) == NO_PARTITION) {
        error(RuleFinding::Chunk, index, QStringLiteral("the destination lies on no partition of the instrument"));
        return;
    }
    if (type == FILE_CHUNK || type == LINK_CHUNK)
        checkNamesAFile(index);
    // Directory chunks are left out because their missing parents are made on the way, as
    // indexDestinations assumes.
    if (type != DIR_CHUNK)
        checkParent(index);
    checkSameDestination(index);
}

// A file or link goes where a file can be: the installer fails on a
// directory only once the scripts, directories and archives before it ran.
void Checker::checkNamesAFile(int index)
{
    const PlannedChunk &c = p.chunks.at(index);
    const QString path = QDir::cleanPath(c.name);
    // Tested on the raw name: cleanPath turns /rootfs/opt/x/ into /rootfs/opt/x and would hide the
    // ending.
    if (namesADirectory(c.name)) {
        error(RuleFinding::Chunk, index, QStringLiteral("%1 ends in \"%2\": it names a directory, and the installer "
                                                        "fails where it would write the %3")
                                             .arg(c.name, c.name.endsWith(QLatin1Char('/')) ? QStringLiteral("/")
                                                                                             : QStringLiteral("/."),
                                                  kindOf(c.type)));
        return;
    }
    if (isPartitionRoot(path)) {
        error(RuleFinding::Chunk, index, QStringLiteral("%1 is the root of a partition: the installer cannot put a %2 "
                                                        "in its place")
                                             .arg(path, kindOf(c.type)));
        return;
    }
    for (const int dir : createdDirs.value(path)) {
        if (alwaysWith(p.chunks.at(dir), c)) {
            error(RuleFinding::Chunk, index, QStringLiteral("the package creates %1 as a directory: the installer "
                                                            "cannot put a %2 in its place")
                                                 .arg(path, kindOf(c.type)));
            return;
        }
    }
    // What is left are directories under some other condition, where the failure depends on the
    // run; the message names the first one's condition.
    if (!createdDirs.value(path).isEmpty())
        warning(RuleFinding::Chunk, index, QStringLiteral("the package creates %1 as a directory under condition %2: "
                                                          "the %3 fails when that condition holds")
                                               .arg(path)
                                               .arg(p.chunks.at(createdDirs.value(path).first()).condition)
                                               .arg(kindOf(c.type)));
}

// Files, links and archives go into a directory that must be there when
// they are installed: after the directories, and for files and links after
// the archives too.
void Checker::checkParent(int index)
{
    const PlannedChunk &c = p.chunks.at(index);
    const QString parent = parentOf(QDir::cleanPath(c.name));
    if (parent.isEmpty() || existsOnEveryInstrument(parent))
        return;
    // Tested before the directories: a file that is surely at the parent path rules out the
    // install whatever else the package creates.
    for (const int file : writtenFiles.value(parent)) {
        if (alwaysWith(p.chunks.at(file), c)) {
            error(RuleFinding::Chunk, index, QStringLiteral("the package writes %1 as a file: nothing can be "
                                                            "installed in it")
                                                 .arg(parent));
            return;
        }
    }
    // Remembers a directory chunk that creates the parent but not in each run with this entry, so
    // that the warning at the end can name its condition.
    int conditional = -1;
    for (const int dir : createdDirs.value(parent)) {
        if (alwaysWith(p.chunks.at(dir), c))
            return;
        conditional = dir;
    }
    // The archive's members are not known here: any directory below its destination may be one.
    for (const int tar : tars) {
        const QString tarDir = parentOf(QDir::cleanPath(p.chunks.at(tar).name));
        // An archive /rootfs/opt/app.tar may hold /rootfs/opt/app/lib, but it needs /rootfs/opt
        // itself to exist, so a parent equal to its directory is not accepted. The added slash
        // also keeps /rootfs/option from matching.
        if (tar != index && parent.startsWith(tarDir + QLatin1Char('/')) && alwaysWith(p.chunks.at(tar), c))
            return;
    }
    if (conditional >= 0)
        warning(RuleFinding::Chunk, index, QStringLiteral("the package creates %1 only under condition %2; the install "
                                                          "fails unless the instrument has it")
                                               .arg(parent)
                                               .arg(p.chunks.at(conditional).condition));
    else
        warning(RuleFinding::Chunk, index, QStringLiteral("the package does not create %1; the install fails unless "
                                                          "the instrument has it")
                                               .arg(parent));
}

// Two entries that end at one path in the same run: the later one replaces
// the earlier (a link the file, a directory's attributes the first ones).
// Entries under two different conditions may be alternatives, and are left alone.
void Checker::checkSameDestination(int index)
{
    const PlannedChunk &c = p.chunks.at(index);
    const QString path = QDir::cleanPath(c.name);
    for (const int i : byDestination.value(destinationKey(c.type, path))) {
        // The indexes are ascending, so the first one not below this chunk ends the search.
        if (i >= index)
            break;
        const PlannedChunk &earlier = p.chunks.at(i);
        // One of the two must cover the other: unconditional with condition 3 is reported, 3 with
        // 4 is not.
        if (alwaysWith(earlier, c) || alwaysWith(c, earlier)) {
            warning(RuleFinding::Chunk, index, QStringLiteral("an earlier entry has the same destination %1: the "
                                                              "installer installs both, and this one last")
                                                   .arg(path));
            return;
        }
    }
}

// check-target makes the installer fail the link when its target does not
// exist after the files, directories and archives are installed.
void Checker::checkLinkTarget(int index)
{
    const PlannedChunk &link = p.chunks.at(index);
    const QString expected = InstallRules::linkTargetInPackage(link.name, link.target);
    bool carried = false;
    bool carriedAndInstalled = false;
    // Looks at skipped chunks too, to tell a target that is missing from one that is carried but
    // not installed.
    for (int i = 0; i < p.chunks.size(); ++i) {
        const PlannedChunk &c = p.chunks.at(i);
        bool provides = false;
        // A file below the expected path proves the directory as well: /rootfs/opt/lib/a provides
        // /rootfs/opt/lib. The link itself is left out, since it cannot be its own target.
        if (c.type == FILE_CHUNK || c.type == DIR_CHUNK || (c.type == LINK_CHUNK && i != index))
            provides = c.name == expected || c.name.startsWith(expected + QLatin1Char('/'));
        else if (c.type == TAR_CHUNK) // the archive's members are not known here: any below its directory may be it
            provides = expected.startsWith(c.name.left(c.name.lastIndexOf(QLatin1Char('/')) + 1));
        if (!provides)
            continue;
        carried = true;
        carriedAndInstalled = carriedAndInstalled || installed(c);
    }
    // Three outcomes: an error when each provider is skipped, a warning when there is none, and
    // silence when at least one can be installed. The provider's condition is not compared with
    // the link's.
    if (carried && !carriedAndInstalled)
        error(RuleFinding::Chunk, index, QStringLiteral("check-target: the target %1 comes only from chunks the "
                                                        "installer skips")
                                             .arg(expected));
    else if (!carried)
        warning(RuleFinding::Chunk, index, QStringLiteral("check-target: the package does not carry the target %1; "
                                                          "the link fails unless the instrument has it")
                                               .arg(expected));
}

} // namespace

namespace InstallRules {

QList<RuleFinding> check(const PlannedPackage &package) { return Checker(package).run(); }

QString systemFileDestination(quint32 type)
{
    int partition = NO_PARTITION;
    // Tested before the range, which includes UBOOT_CHUNK and would send it to the service
    // partition.
    if (type == MLO_CHUNK || type == UBOOT_CHUNK)
        partition = BOOT;
    else if (type == USER_KERNEL_CHUNK)
        partition = KERNEL;
    else if (isBootOrServiceFile(type))
        partition = SERVICE;
    // Types without a place of their own give an empty string; the others join partition and file
    // name with no separator added.
    return partition == NO_PARTITION ? QString() : partitionName(partition) + SysFileChunk::fileName(int(type));
}

QString linkTargetInPackage(const QString &linkPath, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(LinkChunk::absoluteTargetInPackage(target));
    // A relative target starts at the link's directory: /rootfs/opt/bin/a with ../lib/b gives
    // /rootfs/opt/bin/../lib/b, cleaned to /rootfs/opt/lib/b.
    return QDir::cleanPath(linkPath.left(linkPath.lastIndexOf(QLatin1Char('/')) + 1) + target);
}

} // namespace InstallRules
