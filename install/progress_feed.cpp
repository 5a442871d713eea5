/*
 * Connects an update thread to a progress socket. create() opens the socket first and only then
 * calls follow(), which hooks up the thread's signals, the byte notifier and the install log. From
 * there texts and the outcome become events, while byte counts go to the socket as plain numbers.
 * Times come from the socket's clock, which starts when the feed is built.
 */
#include "install/progress_feed.h"

#include "core/install_log.h"
#include "core/install_progress_notifier.h"
#include "install/install_thread.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

std::unique_ptr<ProgressFeed> ProgressFeed::create(InstallThread &thread, const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<ProgressFeed> feed(new ProgressFeed);
    QString error;
    if (!feed->socket.open(path, error)) {
        qDebug() << QString(QLatin1String("Progress socket <") + path + QLatin1String("> not served: ") + error);
        return nullptr;
    }
    feed->follow(thread);
    return feed;
}

ProgressFeed::~ProgressFeed()
{
    // The log was given a raw pointer to this object, so the observer is removed before the socket
    // closes and the object ends.
    InstallLog::setLineObserver(nullptr, nullptr);
    socket.close(0);
}

void ProgressFeed::follow(InstallThread &thread)
{
    // Direct connections: the reporting thread hands the event over itself,
    // so the stream waits for neither the window nor the event loop.
    connect(&thread, &InstallThread::NewActivityStarted, this,
            [this](const QString &message) { publishText(ProgressEvent::ACTIVITY, message); }, Qt::DirectConnection);
    connect(&thread, &InstallThread::BytesToProcessCalculated, this,
            [this](qint64 count) { socket.setTotal(count); }, Qt::DirectConnection);
    connect(thread.progressNotifier(), &InstallProgressNotifier::bytesProcessed, this,
            [this](qint64 count) { socket.addBytes(count); }, Qt::DirectConnection);
    connect(&thread, &InstallThread::Done, this, [this](bool ok) { publishDone(ok); }, Qt::DirectConnection);
    InstallLog::setLineObserver(&ProgressFeed::logLine, this);
    // The program may quit right after the outcome: let clients take it first.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { socket.close(ExitGraceMs); },
                Qt::DirectConnection);
}

void ProgressFeed::publishText(ProgressEvent::Kind kind, const QString &text)
{
    ProgressEvent event;
    event.kind = kind;
    event.tMs = socket.elapsedMs();
    event.text = text;
    socket.publish(event);
}

void ProgressFeed::publishDone(bool ok)
{
    ProgressEvent event;
    event.kind = ProgressEvent::DONE;
    event.tMs = socket.elapsedMs();
    // One clock reading serves both fields; they differ in the output only if the stream raises
    // t_ms to keep time moving forward.
    event.elapsedMs = event.tMs;
    event.success = ok;
    // A path with no file behind it is left out, and the line then carries a null log.
    const QString log = InstallLog::closedPath();
    if (!log.isEmpty() && QFileInfo::exists(log))
        event.log = log;
    socket.publish(event);
}

// Static because the observer is a plain function pointer; context is the feed that follow()
// passed along with it.
void ProgressFeed::logLine(void *context, const QString &text)
{
    static_cast<ProgressFeed *>(context)->publishText(ProgressEvent::STEP, text);
}
