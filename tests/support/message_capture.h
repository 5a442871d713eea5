#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt messages (qDebug, qWarning, ...) of every thread from its
// construction until stop() or its destruction, then puts back the handler
// it found. One capture at a time.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    void stop();
    QStringList messages() const;

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message);

    mutable QMutex mutex;
    QStringList collected;
    QtMessageHandler previous = nullptr;
    bool capturing = false;
};
