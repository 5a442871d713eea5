/*
 * Takes a package through the install phases in a sandbox and gathers what went wrong in an
 * Outcome, instead of stopping at the first oddity. setUp has to succeed before install, which
 * compares against the working directory and the sandboxes' parent that it made; tearDown undoes
 * both and also runs from the destructor. Within install, the phases stop at the first failure,
 * then the log, the links and the parent directory are checked while the sandbox still exists. The
 * last checks run once it is gone.
 */
#include "support/phase_driver.h"

#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/install_log.h"
#include "core/partition_table.h"
#include "core/paths.h"
#include "package/chunk.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "phases/sys_file_chunk.h"
#include "support/sandbox.h"
#include "support/stand_ins.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <utility>
#include <vector>

// The names in a directory, hidden ones included.
QStringList listing(const QString &path)
{
    // QDir::System brings in dangling links and special files such as sockets, which would
    // otherwise go unlisted.
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

namespace {

// Everything below root, relative, not following links.
QStringList tree(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The leading slash stays: below "/tmp/a", the entry "/tmp/a/b/c" becomes "/b/c".
    while (it.hasNext())
        names << it.next().mid(root.size());
    names.sort();
    return names;
}

// Symbolic links below root whose target lies outside it: a later write
// through one of them would leave the sandbox.
QStringList linksLeaving(const QString &root)
{
    // The slash keeps a sibling such as "/tmp/box2" from passing as part of "/tmp/box". The root
    // is made canonical because the resolved targets are, and it may itself be reached through a
    // link.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath() + QLatin1Char('/');
    QStringList leaving;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        QString target = entry.symLinkTarget(); // absolute, even when dangling
        // Follows a chain of links to its end. It is empty for a dangling link, which then keeps
        // its direct target, so that a link to a file not yet made is judged as well.
        const QString resolved = entry.canonicalFilePath();
        if (!resolved.isEmpty())
            target = resolved;
        // cleanPath folds any ".." before the comparison, and the added slash lets a link to the
        // root itself count as inside.
        if (!(QDir::cleanPath(target) + QLatin1Char('/')).startsWith(canonicalRoot))
            leaving << entry.filePath() + QStringLiteral(" -> ") + target;
    }
    return leaving;
}

// The install logs of a run (a fresh sandbox has one).
QString installLog(const QString &logDir)
{
    QString text;
    for (const QString &name : QDir(logDir).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile file(logDir + QLatin1Char('/') + name);
        // Latin-1 maps each byte to one character, so control bytes reach the later check
        // unchanged.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromLatin1(file.readAll());
    }
    return text;
}

// The text of the last line, without its time stamp.
QString lastLogLine(const QString &log)
{
    QString last;
    // Splitting at "\n" alone leaves the "\r" on each line; trimmed() takes it off.
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            last = line.trimmed();
    }
    // The first separator is the one after the time stamp, so a later " - " within the text is
    // kept.
    const int separator = last.indexOf(QStringLiteral(" - "));
    return separator < 0 ? last : last.mid(separator + 3);
}

// The first line of a log that holds a control character other than the tab
// (a package string written raw could start a forged line); empty if none.
QString lineWithAControlCharacter(const QString &log)
{
    // Split at the full "\r\n", so that a lone CR or LF stays inside its line and is caught.
    for (QString line : log.split(QStringLiteral("\r\n"))) {
        for (const QChar c : line) {
            // The character is made visible in the result: an ESC shows as "<1b>".
            if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
                return line.replace(c, QStringLiteral("<%1>").arg(c.unicode(), 2, 16, QLatin1Char('0')));
        }
    }
    return {};
}

} // namespace

PhaseDriver::~PhaseDriver() { tearDown(); }

// A failure leaves the earlier steps in place for tearDown, which undoes just what was done.
QString PhaseDriver::setUp()
{
    // Sandboxes are made below a directory of our own, so that anything
    // written next to one of them shows up in its listing.
    jail = std::make_unique<QTemporaryDir>();
    if (!jail->isValid())
        return QStringLiteral("no temporary directory for the sandboxes");
    // Read before TMPDIR changes, because tempPath() follows that variable; the working directory
    // thus lands outside the jail.
    realTemp = QDir::tempPath();
    savedTmpdir = qgetenv("TMPDIR");
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag is
    // needed to restore the right one.
    hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(jail->path()));
    tmpdirChanged = true;
    // An empty working directory of our own: a relative write lands there,
    // and nothing else in the build tree can change its entries meanwhile.
    work = std::make_unique<QTemporaryDir>(realTemp + QStringLiteral("/vex-damaged-cwd-XXXXXX"));
    if (!work->isValid())
        return QStringLiteral("no temporary working directory");
    previousWorkingDir = QDir::currentPath();
    if (!QDir::setCurrent(work->path()))
        return QStringLiteral("cannot enter ") + work->path();
    // Read back from the process instead of taken from work->path(), which can differ if the
    // temporary path goes through a link. Later comparisons use currentPath() too.
    workingDir = QDir::currentPath();
    return {};
}

void PhaseDriver::tearDown()
{
    // The process leaves the directory before it is deleted. An empty path means setUp didn't get
    // that far or tearDown has already run, so a second call does nothing.
    if (!previousWorkingDir.isEmpty())
        (void)QDir::setCurrent(previousWorkingDir);
    previousWorkingDir.clear();
    work.reset();
    if (tmpdirChanged) {
        if (hadTmpdir)
            qputenv("TMPDIR", savedTmpdir);
        else
            qunsetenv("TMPDIR");
        tmpdirChanged = false;
    }
    jail.reset();
}

QString PhaseDriver::jailPath() const { return jail ? jail->path() : QString(); }

Outcome PhaseDriver::install(const QByteArray &bytes, int dateTimeMode, const SandboxStep &prepare,
                             const SandboxStep &inspect) const
{
    Outcome outcome;
    const auto problem = [&outcome](const QString &text) { outcome.problems << text; };
    {
        // Lives in its own block, so that its destructor has run by the time of the checks after
        // the block.
        Sandbox sandbox;
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        StandIns standIns(sandbox); // "df" for the free-space check
        const QString packagePath = sandbox.path(QStringLiteral("update.pkg"));
        if (!Sandbox::writeFile(packagePath, bytes)) {
            problem(QStringLiteral("cannot write the package"));
            return outcome;
        }
        // These tables outlive a run, and entries of an earlier package would count towards this
        // one.
        resetPartitionTables();
        ConditionTable::reset();
        resetBytesToProcess();
        QDir().mkpath(ScriptDir());
        if (prepare)
            prepare(sandbox);
        // Taken after `prepare`, so that links it planted aren't blamed on the phases.
        const QStringList leavingBefore = linksLeaving(sandbox.root());

        {
            // The inner block ends the Pkg before the log is read and the sandbox examined.
            Pkg pkg(true, nullptr);
            DoNothingVerifier verifier;
            // Set by the first phase; a package that failed to open isn't closed below.
            bool opened = false;
            using Phase = std::pair<QString, std::function<bool()>>;
            // The directory comes as a function, called when the phase runs and not while the list
            // is built.
            const auto sysFile = [&pkg](QString (*directory)(), int type) {
                return Phase{QStringLiteral("extractSysFile ") + SysFileChunk::logName(type),
                             [&pkg, directory, type] { return pkg.extractSysFile(directory(), type); }};
            };
            // The install sequence of a type 3 package, its scripts "pre.sh",
            // "clean.sh", "format.sh" and "post.sh" left out.
            const std::vector<Phase> phases{
                {QStringLiteral("openAndVerify"),
                 [&] { return opened = pkg.openAndVerify(packagePath, QString(), verifier, true); }},
                {QStringLiteral("countChunks"),
                 [&] {
                     // A count of zero fails the phase, and so does a negative one.
                     pkg.setDateTimeMode(dateTimeMode);
                     return pkg.countChunks() > 0;
                 }},
                {QStringLiteral("calculateBytesToProcess"), [&] { return pkg.calculateBytesToProcess(TempRoot()); }},
                sysFile(BootDir, MLO_CHUNK),
                sysFile(BootDir, UBOOT_CHUNK),
                sysFile(ServiceDir, SERVICE_KERNEL_CHUNK),
                sysFile(ServiceDir, SERVICE_ROOTFS_CHUNK),
                sysFile(ServiceDir, SERVICE_APP_CHUNK),
                sysFile(ServiceDir, SERVICE_APP_CONFIG_CHUNK),
                sysFile(ServiceDir, LAUNCHER_APP_CHUNK),
                sysFile(ServiceDir, LAUNCHER_APP_CONFIG_CHUNK),
                {QStringLiteral("extractScripts"), [&] { return pkg.extractScripts(ScriptDir()); }},
                {QStringLiteral("runConditionScripts"), [&] { return pkg.runConditionScripts(); }},
                {QStringLiteral("markWriteRequests"), [&] { return pkg.markWriteRequests(KernelDir()); }},
                {QStringLiteral("calculateRequiredSpace"), [&] { return pkg.calculateRequiredSpace(TempRoot()); }},
                {QStringLiteral("checkRequiredSpace"), [&] { return pkg.checkRequiredSpace(); }},
                sysFile(KernelDir, USER_KERNEL_CHUNK),
                {QStringLiteral("extractDirectories"), [&] { return pkg.extractDirectories(); }},
                {QStringLiteral("extractTars"), [&] { return pkg.extractTars(TempRoot()); }},
                {QStringLiteral("extractFiles"), [&] { return pkg.extractFiles(TempRoot()); }},
                {QStringLiteral("extractLinks"), [&] { return pkg.extractLinks(TempRoot()); }},
                {QStringLiteral("commitUserKernel"), [&] { return pkg.commitUserKernel(KernelDir()); }},
            };
            // The order matters, since later phases build on what earlier ones left in pkg, the
            // tables and the sandbox. The first failure ends the run and names the phase.
            for (const Phase &phase : phases) {
                if (!phase.second()) {
                    outcome.failedPhase = phase.first;
                    break;
                }
                // Reached only after a phase that passed; for a failed one, the check after the
                // sandbox's end covers the working directory.
                if (QDir::currentPath() != workingDir)
                    problem(QStringLiteral("the working directory changed in ") + phase.first);
            }
            outcome.installed = outcome.failedPhase.isEmpty();
            if (opened)
                pkg.close(outcome.installed ? InstallLog::Succeeded : InstallLog::Failed);
        }

        // Read after close() and the Pkg's destructor, so that anything they still log is
        // included.
        outcome.log = installLog(LogDir());
        outcome.lastLine = lastLogLine(outcome.log);
        if (!outcome.installed && outcome.lastLine.isEmpty())
            problem(QStringLiteral("failed in ") + outcome.failedPhase + QStringLiteral(" without a log line"));
        const QString raw = lineWithAControlCharacter(outcome.log);
        if (!raw.isEmpty())
            problem(QStringLiteral("a control character inside a log line: ") + raw);
        // Only links that weren't there before the phases are recorded, and apart from the
        // problems, so the caller decides what they mean.
        for (const QString &link : linksLeaving(sandbox.root())) {
            if (!leavingBefore.contains(link))
                outcome.leavingLinks << link;
        }
        // The sandbox has to be the only entry in the jail. Comparing the whole list also reports
        // the case where the sandbox itself has vanished.
        const QStringList beside = listing(jail->path());
        if (beside != QStringList{QFileInfo(sandbox.root()).fileName()})
            problem(QStringLiteral("written beside the sandbox: ") + beside.join(QStringLiteral(", ")));
        // Still inside the block, so `inspect` sees the files as the phases left them.
        if (inspect)
            inspect(sandbox);
    }
    // Repeated here to include the sandbox's own clean-up and a phase that failed.
    if (QDir::currentPath() != workingDir)
        problem(QStringLiteral("the working directory is now ") + QDir::currentPath());
    const QStringList written = listing(workingDir);
    if (!written.isEmpty())
        problem(QStringLiteral("written to the working directory: ") + written.join(QStringLiteral(", ")));
    // The sandbox should have removed itself by now, so whatever is left in the jail, at any
    // depth, is reported.
    const QStringList left = tree(jail->path());
    if (!left.isEmpty())
        problem(QStringLiteral("left behind outside the sandbox: ") + left.join(QStringLiteral(", ")));
    return outcome;
}
