/*
 * Prepares an update, starts it and relays its progress. The constructor builds the notifier, the
 * package object that reports to it and the product table, and reads the product id.
 * startInstall() stores the parameters before start(), because run() reads them on the new thread
 * without a lock.
 */
#include "install/install_thread.h"

#include "core/install_progress_notifier.h"
#include "core/partition_table.h"
#include "core/paths.h"
#include "core/settings.h"
#include "install/progress_feed.h"
#include "package/pkg.h"

#include <QFile>
#include <QProcess>

namespace {
// Applied separately to starting and finishing, so one call may block for about 60 seconds.
constexpr int ProcessTimeoutMs = 30000;
}

InstallThread::InstallThread()
    : QThread(nullptr),
      serviceMount(ServiceDir()),
      bootMount(BootDir()),
      kernelMount(KernelDir()),
      rootfsMount(partitionMountPoint(ROOTFS)),
      tarnUsrMount(partitionMountPoint(TARN_USR)),
      tarnSysMount(partitionMountPoint(TARN_SYS)),
      qsmPcmMount(partitionMountPoint(QSM_PCM)),
      bkpPcmMount(partitionMountPoint(BKP_PCM)),
      updateMount(UpdateDir())
{
    notifier = std::make_unique<InstallProgressNotifier>();
    pkg = std::make_unique<Pkg>(true, notifier.get());

    // The keys are the accepted product ids; true adds the two PCM partitions to the mounts.
    for (const char *id : {"0", "1", "2", "3", "4"})
        pcmProducts.insert(QLatin1String(id), false);
    pcmProducts.insert(QStringLiteral("5"), true);

    readProductId();

    connect(notifier.get(), &InstallProgressNotifier::bytesProcessed, this, &InstallThread::OnPkgBytesProcessed);
}

InstallThread::~InstallThread()
{
    // Destroying a running QThread aborts the process.
    wait();
}

void InstallThread::startInstall(bool firstInstall, const QString &pkgFile, const QString &logName,
                                 int dateTimeMode, bool formatFlag)
{
    this->firstInstall = firstInstall;
    this->pkgFile = pkgFile;
    this->logName = logName;
    this->dateTimeMode = dateTimeMode;
    this->formatFlag = formatFlag;

    // A stale copy of the installer left by the launcher; it may well be absent.
    (void)QFile::remove(UpdateDir() + QLatin1String("/vex-pkg-install"));

    // Created before start(), so the feed exists when the run emits its first signals.
    if (!progressFeed)
        progressFeed = ProgressFeed::create(*this, Settings::progressSocket());
    start(QThread::HighestPriority);
}

// nBytes is an increment: 100 and then 50 emit 100 and 150. The slot runs on the thread owning
// this object, not inside run().
void InstallThread::OnPkgBytesProcessed(qint64 nBytes)
{
    bytesTotal += nBytes;
    emit InstallProgressed(bytesTotal);
}

void InstallThread::readProductId()
{
    QString output;
    // On failure productId stays empty, which mountSystemPartitions() refuses.
    if (runForOutput(QStringLiteral("cat"), Settings::productIdFile(), output) == 0) {
        productId = output;
        productId.remove(QLatin1Char('\n'));
    }
}

int InstallThread::runForOutput(const QString &program, const QString &argument, QString &output)
{
    QProcess process(this);
    process.start(program, QStringList{argument}, QIODevice::ReadWrite);
    int result = -1;
    if (process.waitForStarted(ProcessTimeoutMs) && process.waitForFinished(ProcessTimeoutMs) &&
        process.exitStatus() == QProcess::NormalExit) {
        result = process.exitCode();
        const QByteArray bytes = process.readAllStandardOutput();
        // Output is cut at the first NUL, so "5\0\n" yields "5".
        const qsizetype nul = bytes.indexOf('\0');
        output = QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
    }
    process.close();
    return result;
}
