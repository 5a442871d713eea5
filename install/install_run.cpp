// The body of the install thread: wait for the package, open and measure
// it, and install it in the order its package type asks for.
#include "install/install_thread.h"

#include "core/command_runner.h"
#include "core/install_log.h"
#include "core/install_progress_notifier.h"
#include "core/paths.h"
#include "install/keyring_location.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/openssl_handles.h"
#include "package/package_type.h"
#include "package/pkg.h"
#include "package/trusted_pkg_verifier.h"
#include "core/partition_table.h"
#include "phases/script_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

namespace {

// "pre.sh", "clean.sh" and "post.sh" are called with one empty argument.
const QStringList NoArguments{QString()};

} // namespace

// Whatever step fails, control comes back here and passes through complete(), so the mounts, the
// log and the Done signal are handled in one place.
void InstallThread::run()
{
    emit NewActivityStarted(tr("UPDATING THE OPERATING SYSTEM"));
    emit NewActivityStarted(tr("Please do not turn the instrument off"));

    // Polls up to 100 times, 100 ms apart, so about 10 seconds at most. A package that is still
    // missing is not a separate exit: openPackage() runs anyway and its result decides.
    for (int i = 0; i < 100 && !QFile::exists(pkgFile); ++i)
        msleep(100);
    // Nothing can reach the log before the package opens it: say it on the terminal.
    if (!QFile::exists(pkgFile))
        std::fprintf(stderr, "package not found: %s\n", QFile::encodeName(pkgFile).constData());

    // The && keeps the sequence from starting on a package that did not open, and complete() gets
    // false in that case as well.
    complete(openPackage() && runInstallSequence());
    Ossl::releaseThreadState();
}

bool InstallThread::openPackage()
{
    const KeyringLocation keyring = keyringLocation();
    TrustedPkgVerifier verifier(keyring.path, keyring.mustExist);
    verifier.setVerifyFirst(Settings::verifyFirst());
    {
        CompositeFile measure;
        measure.setFileName(pkgFile);
        if (!measure.open(QIODevice::ReadOnly))
            return false;
        // A first total, the plain file size, so that followers have a figure while the package is
        // being verified; the signal is emitted again below with the bytes the installation will
        // process.
        emit BytesToProcessCalculated(measure.size());
    }
    if (!pkg->openAndVerify(pkgFile, logName, verifier, firstInstall))
        return false;
    pkg->setDateTimeMode(dateTimeMode);
    // A package without chunks fails here, before any partition is made writable.
    if (pkg->countChunks() == 0 || !pkg->calculateBytesToProcess(TempRoot()))
        return false;
    emit BytesToProcessCalculated(pkg->bytesToProcess());
    return true;
}

// Early returns leave the partitions as they are at that moment; complete() restores both for this
// package type, so no cleanup is needed here.
bool InstallThread::runBootAndServicePart(int type)
{
    if (!setPartitionWritable(bootMount, true))
        return false;
    if (!pkg->extractSysFile(BootDir(), MLO_CHUNK) || !pkg->extractSysFile(BootDir(), UBOOT_CHUNK))
        return false;
    (void)setPartitionWritable(bootMount, false); // complete() retries a failed restore

    if (!setPartitionWritable(serviceMount, true))
        return false;
    static const int serviceFiles[] = {SERVICE_KERNEL_CHUNK, SERVICE_ROOTFS_CHUNK, SERVICE_APP_CHUNK,
                                       SERVICE_APP_CONFIG_CHUNK, LAUNCHER_APP_CHUNK, LAUNCHER_APP_CONFIG_CHUNK};
    for (int subType : serviceFiles) {
        if (!pkg->extractSysFile(ServiceDir(), subType))
            return false;
    }
    // When the system part follows, nothing more is written to the service partition, so it is
    // restored now.
    if (writesSystemPart(type)) // the service partition stays writable until complete() otherwise
        (void)setPartitionWritable(serviceMount, false);
    return true;
}

// Logs the outcome in both cases and returns it, which lets the caller decide whether a failed
// mount ends the update or is ignored. The id only supplies the name in the log.
bool InstallThread::mountLogged(PartitionMounter &mounter, int id)
{
    const bool ok = setPartitionWritable(mounter, true);
    pkg->writeLog(QStringLiteral("Mounting partition ") + partitionName(id) +
                  (ok ? QStringLiteral(": succeeded.") : QStringLiteral(": failed.")));
    return ok;
}

bool InstallThread::runInstallSequence()
{
    // An unknown type is refused before any partition is mounted or script run.
    const int type = packageTypeCode();
    if (!isKnownPackageType(type))
        return false;
    if (writesBootAndService(type)) {
        if (!runBootAndServicePart(type))
            return false;
        // A package for boot and service alone is finished here; the scripts, the flush and the
        // kernel commit belong to the system part.
        if (!writesSystemPart(type))
            return true;
    }
    return runSystemPart(type);
}

bool InstallThread::runSystemPart(int type)
{
    const QString scriptDir = ScriptDir();
    const bool mustRun = requiresSystemScripts(type);
    if (!runPreparingScripts(scriptDir, mustRun) || !mountSystemPartitions())
        return false;
    // The order matters: the required space is calculated and checked before the first extraction,
    // and links come after the directories, tars and files. The first step to fail skips the rest.
    if (!pkg->calculateRequiredSpace(TempRoot()) || !pkg->checkRequiredSpace() ||
        !pkg->extractSysFile(KernelDir(), USER_KERNEL_CHUNK) || !pkg->extractDirectories() ||
        !pkg->extractTars(TempRoot()) || !pkg->extractFiles(TempRoot()) || !pkg->extractLinks(TempRoot()))
        return false;
    // Both ways out lead to finishWrites(); runPostScript() calls it itself once the script has
    // succeeded.
    if (mustRun || pkg->hasScript(QStringLiteral("post.sh")))
        return runPostScript(scriptDir);
    return finishWrites();
}

bool InstallThread::runPreparingScripts(const QString &scriptDir, bool mustRun)
{
    // Made, or checked to be, the installer's own and emptied.
    if (!ScriptDirectory::prepare(scriptDir) || !pkg->extractScripts(scriptDir))
        return false;
    // With mustRun the script is called without asking whether the package has it; otherwise a
    // package lacking it simply moves on. The same holds for clean.sh.
    if ((mustRun || pkg->hasScript(QStringLiteral("pre.sh"))) &&
        !pkg->runScript(scriptDir, QStringLiteral("/pre.sh"), NoArguments))
        return false;
    if ((mustRun || pkg->hasScript(QStringLiteral("clean.sh"))) &&
        !pkg->runScript(scriptDir, QStringLiteral("/clean.sh"), NoArguments))
        return false;
    // Has to come before format.sh, whose arguments are read from the write requests.
    if (!pkg->runConditionScripts() || !pkg->markWriteRequests(KernelDir()))
        return false;
    if (!pkg->hasScript(QStringLiteral("format.sh")))
        return true;
    // Six arguments, in fixed order: the format flag, then one per partition in the loop below.
    // With the flag set and only ROOTFS requested, the script gets 1 0 1 0 0 0.
    QStringList arguments{formatFlag ? QStringLiteral("1") : QStringLiteral("0")};
    for (int id : {KERNEL, ROOTFS, TARN_SYS, QSM_PCM, BKP_PCM}) {
        bool requested = false;
        (void)pkg->hasWriteRequest(id, requested); // always reports the table entry
        arguments << (requested ? QStringLiteral("1") : QStringLiteral("0"));
    }
    return pkg->runScript(scriptDir, QStringLiteral("/format.sh"), arguments);
}

bool InstallThread::mountSystemPartitions()
{
    if (!mountLogged(kernelMount, KERNEL) || !mountLogged(rootfsMount, ROOTFS) ||
        !mountLogged(tarnSysMount, TARN_SYS))
        return false;
    (void)mountLogged(tarnUsrMount, TARN_USR); // optional partition
    // A product id that could not be read stays empty and is not in the table, so it ends the
    // update here. The partitions mounted above are restored by complete().
    if (!pcmProducts.contains(productId)) {
        pkg->writeLog(QStringLiteral("Product not supported."));
        return false;
    }
    if (pcmProducts.value(productId)) {
        (void)mountLogged(qsmPcmMount, QSM_PCM); // optional on every product
        (void)mountLogged(bkpPcmMount, BKP_PCM);
    }
    // Only partitions with a write request are watched, and this happens before extraction starts;
    // flushWrittenPartitions() later works from this list.
    for (int id = 0; id < PartitionCount; ++id) {
        if (writeRequest(id))
            flusher.watch(partitionMountPoint(id));
    }
    return true;
}

bool InstallThread::runPostScript(const QString &scriptDir)
{
    pkg->writeLog(QStringLiteral("Executing script 'post.sh'") + QStringLiteral("..."));
    // The script may remount the update partition, so the log is closed meanwhile.
    pkg->close(InstallLog::Suspended);
    // The output is collected in memory because the log is closed while the script runs; it is
    // logged after the reopening.
    QString output;
    QString errors;
    const bool ok = pkg->runScriptWithOutput(scriptDir, QStringLiteral("/post.sh"), NoArguments, output, errors);
    // The update partition must be writable again before the log is reopened. A failure here fails
    // the update even if the script succeeded.
    if (!setPartitionWritable(updateMount, true))
        return false;
    (void)pkg->reopenLog(); // a failed reopening only loses the remaining lines
    CommandRunner::logOutput(output, false);
    InstallLog::writeOutcome(ok);
    // A failed script skips the flush and the commit.
    return ok && finishWrites();
}

bool InstallThread::finishWrites()
{
    // The flush goes first: if it fails, the user kernel is not committed.
    if (!flushWrittenPartitions())
        return false;
    (void)pkg->commitUserKernel(KernelDir()); // the outcome does not depend on the commit
    return true;
}

bool InstallThread::flushWrittenPartitions()
{
    QString mountPoint;
    int error = 0;
    // On failure the flusher supplies the mount point and the errno value, which become the
    // partition name and the reason in the log line.
    if (flusher.flush(mountPoint, error))
        return true;
    pkg->writeLog(QStringLiteral("Flushing partition ") + partitionName(partitionOfMountedPath(mountPoint)) +
                  QStringLiteral(" to the device: failed (") + QString::fromLocal8Bit(std::strerror(error)) +
                  QStringLiteral(")."));
    return false;
}

// Runs after success and failure alike, and may restore partitions that a step has already
// restored. Restore results are ignored, so they do not change the outcome passed to Done.
void InstallThread::complete(bool ok)
{
    const int type = packageTypeCode();
    if (writesBootAndService(type)) {
        (void)setPartitionWritable(bootMount, false);
        (void)setPartitionWritable(serviceMount, false);
    }
    if (writesSystemPart(type)) {
        clearDirectory(ScriptDir());
        for (PartitionMounter *m : {&kernelMount, &rootfsMount, &tarnUsrMount, &tarnSysMount, &qsmPcmMount, &bkpPcmMount})
            (void)setPartitionWritable(*m, false);
    }
    if (ok) {
        // The last line has to be written before the log is closed, and the log closed before the
        // update partition is restored below.
        pkg->writeLog(tr("Update completed sucessfully."));
        pkg->close(InstallLog::Succeeded);
    } else {
        pkg->close(InstallLog::Failed);
    }
    (void)setPartitionWritable(updateMount, false);
    notifier->flush();
    // Emitted last, when the mounts have been restored and the log is closed.
    emit Done(ok);
}

bool InstallThread::setPartitionWritable(PartitionMounter &mounter, bool writable)
{
    return writable ? mounter.mount(PartitionMounter::READ_WRITE) : mounter.restore();
}

void InstallThread::clearDirectory(const QString &path)
{
    ScriptDirectory::clear(path); // never through a link; subdirectories stay
}
