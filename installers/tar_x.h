#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <archive.h>

class CompositeFile;
class InstallProgressNotifier;

// Extracts a tar archive (plain, gzip or bzip2) that lies as a byte range
// inside the package stream, straight from that stream, into a directory.
// One object serves one extraction; errors collect until takeErrors.
class TarX : public QObject
{
    Q_OBJECT
public:
    TarX(CompositeFile *stream, quint64 offset, quint32 size, InstallProgressNotifier *notifier = nullptr);
    TarX(const TarX &) = delete;
    TarX &operator=(const TarX &) = delete;

    // Extracts every member (empty list) or exactly the named members into
    // destination. Returns 0 on success, -1 otherwise. Changes the process's
    // working directory while it runs (install thread only).
    int extract(const QString &destination, const QStringList &names);

    // Moves the collected messages into errors; returns their number.
    int takeErrors(QStringList &errors);

private:
    int readLoop(struct archive *writer, struct archive *matcher, int patternCount);
    void addError(const QString &message) { errors.append(message); }

    CompositeFile *stream;
    quint64 offset;
    quint32 size;
    quint64 last;
    QStringList errors;
    bool constructionFailed = false;
    InstallProgressNotifier *notifier;
};
