#pragma once

#include "tools/payload_sink.h"

#include <QString>
#include <QStringList>
#include <QVector>

// Writes one logical package stream to a single file or to numbered
// volumes of a fixed size ("<name>.001", "<name>.002", ...), the way the
// installer's CompositeFile reads them. Earlier bytes can be patched.
class VolumeOutput : public PayloadSink
{
public:
    VolumeOutput() = default;
    ~VolumeOutput() override;
    VolumeOutput(const VolumeOutput &) = delete;
    VolumeOutput &operator=(const VolumeOutput &) = delete;

    // volumeSize 0 writes the single file `path`.
    [[nodiscard]] bool open(const QString &path, qint64 volumeSize);
    [[nodiscard]] bool write(const char *data, qint64 size) override;
    [[nodiscard]] bool writeAt(qint64 offset, const char *data, qint64 size);
    qint64 pos() const { return position; }

    // Closes the files and removes stale volumes of an earlier build that
    // the installer would otherwise take as continuations of this one.
    [[nodiscard]] bool close();
    // Closes and deletes everything written.
    void discard();

    QStringList volumePaths() const { return paths; }
    QString errorString() const { return error; }

private:
    bool openVolume(int number);
    bool fail(const QString &file, const QString &what);

    QString basePath;
    qint64 volumeSize = 0;
    QVector<int> fds;
    QStringList paths;
    qint64 position = 0;
    QString error;
};
