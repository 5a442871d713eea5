/*
 * Foretells what the installer would skip or fail on in a planned package, without installing
 * anything. A Checker first gathers the script names and the conditions they serve, then applies
 * the header rules and then the rules for each chunk in order. Findings pile up in one list
 * instead of stopping at the first, with errors and warnings told apart. The two public path
 * helpers work out where a system file goes and which package path a link points to.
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
#include <QSet>

namespace {

// Wider than readsCondition(): scripts and the user kernel belong to the system part, but their
// installation is not made to depend on a condition here.
bool isSystemPartChunk(quint32 type)
{
    return type == SCRIPT_CHUNK || type == DIR_CHUNK || type == FILE_CHUNK || type == LINK_CHUNK
        || type == TAR_CHUNK || type == USER_KERNEL_CHUNK;
}

bool readsCondition(quint32 type)
{
    return type == DIR_CHUNK || type == FILE_CHUNK || type == LINK_CHUNK || type == TAR_CHUNK;
}

// A test on the numeric range, so a type numbered between these two would count as well.
bool isBootOrServiceFile(quint32 type) { return type >= SERVICE_KERNEL_CHUNK && type <= UBOOT_CHUNK; }

class Checker
{
public:
    explicit Checker(const PlannedPackage &package) : p(package) {}

    QList<RuleFinding> run();

private:
    void error(RuleFinding::Subject subject, int chunk, const QString &text) { add(subject, chunk, true, text); }
    void warning(RuleFinding::Subject subject, int chunk, const QString &text) { add(subject, chunk, false, text); }
    // Header findings pass -1 as the chunk, since no index applies to them.
    void add(RuleFinding::Subject subject, int chunk, bool isError, const QString &text)
    {
        RuleFinding f;
        f.subject = subject;
        f.chunk = chunk;
        f.error = isError;
        f.text = text;
        findings.append(f);
    }

    // Without a header the package type is unknown, and the system part is then taken as written.
    bool systemPart() const { return !p.hasHeader || writesSystemPart(p.packageType); }
    // Relies on conditionScripts being filled, so it gives right answers only after the first loop
    // of run().
    bool conditionCanHold(int condition) const
    {
        return ConditionTable::isUnconditional(condition) || conditionScripts.contains(condition);
    }
    // Tells whether another chunk can count on this one being there; checkLinkTarget() uses it to
    // judge what provides a target.
    bool installed(const PlannedChunk &c) const
    {
        return systemPart() && (!readsCondition(c.type) || conditionCanHold(c.condition));
    }
    void checkHeader();
    void checkChunk(int index);
    void checkLinkTarget(int index);

    // Held by reference: the package must outlive the checker.
    const PlannedPackage &p;
    QSet<int> conditionScripts;
    QSet<QString> scripts;
    QList<RuleFinding> findings;
};

QList<RuleFinding> Checker::run()
{
    // A full pass before any check, because a script may stand after the chunks that depend on its
    // condition.
    for (const PlannedChunk &c : p.chunks) {
        if (c.type != SCRIPT_CHUNK)
            continue;
        scripts.insert(c.name);
        if (!ConditionTable::isUnconditional(c.condition))
            conditionScripts.insert(c.condition);
    }
    checkHeader();
    QSet<quint32> sysFilesSeen;
    for (int i = 0; i < p.chunks.size(); ++i) {
        const quint32 type = p.chunks.at(i).type;
        if (SysFileChunk::isInstalledSysFileType(int(type))) {
            // The first chunk of a type passes without a warning; the second and any later one are
            // each reported.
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
    if (!isCompatibleInstallerLib(p.installerLibMajor))
        error(RuleFinding::Header, -1, QStringLiteral("built with package library v%1; the installer requires v%2")
                                           .arg(p.installerLibText, InstallerPkgLibVersion()));
    // The remaining header rules depend on the type, so an unknown one ends them here.
    // checkChunk() leaves out its own type rules in the same case.
    if (!isKnownPackageType(p.packageType)) {
        error(RuleFinding::Header, -1, QStringLiteral("package type %1: the installer installs types 1, 2 and 3 only")
                                           .arg(p.packageType));
        return;
    }
    if (!writesSystemPart(p.packageType))
        return;
    if (requiresSystemScripts(p.packageType)) {
        // Each missing script gets its own finding, so one run lists them all.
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
    // Tested ahead of the package type rules, so a launcher file gets this one warning whatever
    // the type is.
    if (SysFileChunk::isLauncherFileType(int(type))) {
        warning(RuleFinding::Chunk, index, QStringLiteral("a file of the update launcher: this installer never extracts it"));
        return;
    }
    // Both rules need a known type. Without a header the chunk goes straight on to the name,
    // condition and path checks.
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
    // No return is needed: scripts are not among the types that read a condition, so the next test
    // ends their check.
    if (type == SCRIPT_CHUNK && (c.name.isEmpty() || c.name.contains(QLatin1Char('/'))))
        error(RuleFinding::Chunk, index, QStringLiteral("the script name must be a plain file name"));
    if (!readsCondition(type))
        return;
    // A chunk that is always skipped gets no path findings, since its destination is never used.
    if (!conditionCanHold(c.condition)) {
        error(RuleFinding::Chunk, index, QStringLiteral("condition %1 has no condition script: the installer always "
                                                        "skips this chunk")
                                             .arg(c.condition));
        return;
    }
    if (type == LINK_CHUNK) {
        // The target is looked up only for a link with a valid path, because a relative target is
        // resolved from that path.
        if (!isValidLinkPath(c.name))
            error(RuleFinding::Chunk, index, QStringLiteral("links can only be created under /rootfs/"));
        else if (c.checkTarget)
            checkLinkTarget(index);
    } else if (partitionOfPath(c.name) == NO_PARTITION) {
        error(RuleFinding::Chunk, index, QStringLiteral("the destination lies on no partition of the instrument"));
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
    for (int i = 0; i < p.chunks.size(); ++i) {
        const PlannedChunk &c = p.chunks.at(i);
        bool provides = false;
        // A path below the target counts too, since its parent directories must exist:
        // "/rootfs/opt/app/run" provides "/rootfs/opt/app". The link itself is left out, or it
        // could vouch for its own target. An archive "/rootfs/opt/a.tar" may provide anything
        // under "/rootfs/opt/".
        if (c.type == FILE_CHUNK || c.type == DIR_CHUNK || (c.type == LINK_CHUNK && i != index))
            provides = c.name == expected || c.name.startsWith(expected + QLatin1Char('/'));
        else if (c.type == TAR_CHUNK) // the archive's members are not known here: any below its directory may be it
            provides = expected.startsWith(c.name.left(c.name.lastIndexOf(QLatin1Char('/')) + 1));
        if (!provides)
            continue;
        carried = true;
        // One provider that gets installed is enough, even when others are skipped.
        carriedAndInstalled = carriedAndInstalled || installed(c);
    }
    // Providers that are all skipped make an error. With no provider at all the target may already
    // be on the instrument, so that is only a warning.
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
    if (type == MLO_CHUNK || type == UBOOT_CHUNK)
        partition = BOOT;
    else if (type == USER_KERNEL_CHUNK)
        partition = KERNEL;
    else if (isBootOrServiceFile(type))
        partition = SERVICE;
    // An empty string means the type has no fixed system file destination.
    return partition == NO_PARTITION ? QString() : partitionName(partition) + SysFileChunk::fileName(int(type));
}

QString linkTargetInPackage(const QString &linkPath, const QString &target)
{
    if (target.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(LinkChunk::absoluteTargetInPackage(target));
    // A relative target starts from the link's own directory: link "/rootfs/usr/bin/a" with target
    // "../lib/b" gives "/rootfs/usr/lib/b". cleanPath() resolves the "..", without which the
    // comparison with chunk names would miss.
    return QDir::cleanPath(linkPath.left(linkPath.lastIndexOf(QLatin1Char('/')) + 1) + target);
}

} // namespace InstallRules
