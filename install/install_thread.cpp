#include "install/install_thread.h"

#include "core/install_progress_notifier.h"
#include "core/partition_table.h"
#include "core/paths.h"
#include "core/settings.h"
#include "install/progress_feed.h"
#include "package/pkg.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

namespace {
constexpr int ProcessTimeoutMs = 30000;
// A product id is a few bytes; anything longer is not one.
constexpr qsizetype MaxOutputBytes = 4096;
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
    // The id is a few bytes in a sysfs file (a regular file there). A FIFO
    // would hold up the start and a device such as /dev/zero never ends.
    struct stat info;
    if (::stat(QFile::encodeName(Settings::productIdFile()).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    QString output;
    if (runForOutput(QStringLiteral("cat"), Settings::productIdFile(), output) == 0) {
        productId = output;
        productId.remove(QLatin1Char('\n'));
    }
}

int InstallThread::runForOutput(const QString &program, const QString &argument, QString &output)
{
    QProcess process(this);
    process.setReadChannel(QProcess::StandardOutput);
    process.start(program, QStringList{argument}, QIODevice::ReadWrite);
    if (!process.waitForStarted(ProcessTimeoutMs))
        return -1;
    // Read as it comes, so that output past the bound is never held.
    QByteArray bytes;
    QDeadlineTimer deadline(ProcessTimeoutMs);
    bool finished = false;
    while (bytes.size() <= MaxOutputBytes) {
        bytes += process.read(MaxOutputBytes + 1 - bytes.size());
        if (finished || bytes.size() > MaxOutputBytes)
            break;
        if (!process.waitForReadyRead(int(deadline.remainingTime()))) {
            finished = process.state() == QProcess::NotRunning;
            if (!finished)
                break; // timed out
        }
    }
    int result = -1;
    if (!finished || bytes.size() > MaxOutputBytes) {
        process.kill();
        (void)process.waitForFinished(ProcessTimeoutMs);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result = process.exitCode();
        const qsizetype nul = bytes.indexOf('\0');
        output = QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
    }
    process.close();
    return result;
}
