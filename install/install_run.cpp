#include "install/install_thread.h"

#include <QCoreApplication>
#include <QFile>

// Stand-in for the install run until the real sequence lands here.
void InstallThread::run()
{
    emit NewActivityStarted(QCoreApplication::translate("InstallThread", "UPDATING THE OPERATING SYSTEM"));
    emit NewActivityStarted(QCoreApplication::translate("InstallThread", "Please do not turn the instrument off"));
    for (int i = 0; i < 100 && !QFile::exists(pkgFile); ++i)
        msleep(100);
    complete(false);
}

void InstallThread::runInstallSequence()
{
    complete(false);
}

void InstallThread::complete(bool ok)
{
    emit Done(ok);
}

bool InstallThread::setPartitionWritable(PartitionMounter &mounter, bool writable)
{
    return writable ? mounter.mount(PartitionMounter::READ_WRITE) : mounter.restore();
}

void InstallThread::clearDirectory(const QString &path)
{
    (void)path;
}
