/*
 * Qt's message handler is a plain function with no context argument, so the active capture is
 * reached through a global atomic pointer.
 */
#include "support/message_capture.h"

#include <QMutexLocker>

#include <atomic>

namespace {

std::atomic<MessageCapture *> g_active{nullptr};

} // namespace

MessageCapture::MessageCapture()
{
    // Set before the handler goes in, so that its first message already finds the capture.
    g_active = this;
    previous = qInstallMessageHandler(&MessageCapture::handler);
    capturing = true;
}

MessageCapture::~MessageCapture() { stop(); }

void MessageCapture::stop()
{
    // Lets the destructor call stop() again without touching a handler installed since.
    if (!capturing)
        return;
    qInstallMessageHandler(previous);
    g_active = nullptr;
    capturing = false;
}

QStringList MessageCapture::messages() const
{
    QMutexLocker lock(&mutex);
    return collected;
}

void MessageCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    MessageCapture *capture = g_active;
    if (!capture)
        return;
    QMutexLocker lock(&capture->mutex);
    capture->collected.append(message);
}
