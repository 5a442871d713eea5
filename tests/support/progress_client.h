#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A test's client of the progress socket: it connects (retrying while the
// socket is not there yet), and reads lines while the test decides when.
class ProgressClient
{
public:
    ProgressClient() = default;
    ~ProgressClient();
    ProgressClient(const ProgressClient &) = delete;
    ProgressClient &operator=(const ProgressClient &) = delete;

    // Tries until it connects or `timeoutMs` has passed.
    bool connectTo(const QString &path, int timeoutMs = 30000);
    bool isConnected() const { return fd >= 0; }

    // Reads what has arrived, waiting up to `waitMs`; false once the server closed.
    bool readSome(int waitMs);
    // Reads until a "done" line or the end of the connection (deadline: a broken build must not hang).
    void readToEnd(int timeoutMs = 60000);
    bool sawDone() const;
    bool closed() const { return eof; }

    QList<QByteArray> lines; // complete lines, without the newline

    // Reads every client until each has seen done or been closed.
    static void readAllToEnd(const QList<ProgressClient *> &clients, int timeoutMs = 60000);

private:
    int fd = -1;
    QByteArray partial;
    bool eof = false;
};
