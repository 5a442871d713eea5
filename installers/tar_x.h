#pragma once

#include <QHash>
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

    // The largest size each named member may have (names as in a listing,
    // with or without the leading "./"). A larger member fails the extraction
    // before any of it is written; members not named are not limited.
    void limitSizes(const QHash<QString, qint64> &sizes);
    // A member name as limitSizes keys it.
    static QString sizeKey(const QString &name);

private:
    enum class Outcome { Written, Refused, Failed, Fatal };

    int readLoop(struct archive *writer, struct archive *matcher, int patternCount);
    // Writes one member whole through the disk writer; a member the writer
    // refuses by its rules (a ".." or absolute path) is Refused, as before.
    Outcome writeMember(struct archive *reader, struct archive_entry *entry, struct archive *writer);
    void addError(const QString &message) { errors.append(message); }

    CompositeFile *stream;
    quint64 offset;
    quint32 size;
    quint64 last;
    QStringList errors;
    bool constructionFailed = false;
    InstallProgressNotifier *notifier;
    QHash<QString, qint64> sizeLimits;
};
