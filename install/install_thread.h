#pragma once

#include "install/partition_flusher.h"
#include "install/partition_mounter.h"

#include <QMap>
#include <QString>
#include <QThread>

#include <memory>

class InstallProgressNotifier;
class Pkg;
class ProgressFeed;

// Performs one update on its own thread; the window starts it once and
// follows it through the signals below.
class InstallThread : public QThread
{
    Q_OBJECT
public:
    InstallThread();
    ~InstallThread() override;

    void startInstall(bool firstInstall, const QString &pkgFile, const QString &logName, int dateTimeMode,
                      bool formatFlag);

    InstallProgressNotifier *progressNotifier() const { return notifier.get(); }
    QString boardProductId() const { return productId; }
    const QMap<QString, bool> &pcmProductTable() const { return pcmProducts; }

signals:
    void NewActivityStarted(QString message);
    void Done(bool ok);
    void BytesToProcessCalculated(qint64 count);
    void InstallProgressed(qint64 n);

protected:
    // The install run and its sequence (install/install_run.cpp).
    void run() override;

private slots:
    void OnPkgBytesProcessed(qint64 nBytes);

private:
    void readProductId();
    // Exit code of `program argument`, or -1 when it did not start or end normally.
    int runForOutput(const QString &program, const QString &argument, QString &output);

    // Steps of the run (install/install_run.cpp); false means the update failed
    // and complete(false) follows.
    [[nodiscard]] bool openPackage();
    [[nodiscard]] bool runInstallSequence();
    [[nodiscard]] bool runBootAndServicePart(int type);
    [[nodiscard]] bool runSystemPart(int type);
    // Script extraction, pre.sh, clean.sh, the condition scripts, write requests, format.sh.
    [[nodiscard]] bool runPreparingScripts(const QString &scriptDir, bool mustRun);
    // The system partitions mounted writable and watched for the final flush.
    [[nodiscard]] bool mountSystemPartitions();
    [[nodiscard]] bool runPostScript(const QString &scriptDir);
    // Flush, then the user kernel commit that marks the update finished.
    [[nodiscard]] bool finishWrites();
    bool mountLogged(PartitionMounter &mounter, int partition);
    // Everything installed on the partitions with write requests reaches the
    // device before the kernel commit marks the update finished.
    [[nodiscard]] bool flushWrittenPartitions();
    void complete(bool ok);
    bool setPartitionWritable(PartitionMounter &mounter, bool writable);
    void clearDirectory(const QString &path);

    bool firstInstall = false;
    QString pkgFile;
    QString logName;
    bool formatFlag = false;
    qint64 bytesTotal = 0;
    int dateTimeMode = 0;
    std::unique_ptr<InstallProgressNotifier> notifier; // outlives pkg, which reports to it
    QMap<QString, bool> pcmProducts;
    QString productId;
    std::unique_ptr<ProgressFeed> progressFeed; // only while VEX_PROGRESS_SOCKET is served

    std::unique_ptr<Pkg> pkg;
    PartitionMounter serviceMount;
    PartitionMounter bootMount;
    PartitionMounter kernelMount;
    PartitionMounter rootfsMount;
    PartitionMounter tarnUsrMount;
    PartitionMounter tarnSysMount;
    PartitionMounter qsmPcmMount;
    PartitionMounter bkpPcmMount;
    PartitionMounter updateMount;
    PartitionFlusher flusher;
};
