#pragma once

#include "core/unique_fd.h"
#include "tools/payload_sink.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <vector>

// Writes one logical package stream to a single file or to numbered
// volumes of a fixed size ("<name>.001", "<name>.002", ...), the way the
// installer's CompositeFile reads them. Earlier bytes can be patched.
class VolumeOutput : public PayloadSink
{
public:
    VolumeOutput() = default;
    ~VolumeOutput() override = default;
    VolumeOutput(const VolumeOutput &) = delete;
    VolumeOutput &operator=(const VolumeOutput &) = delete;

    // volumeSize 0 writes the single file `path`.
    [[nodiscard]] bool open(const QString &path, qint64 volumeSize);
    [[nodiscard]] bool write(const char *data, qint64 size) override;
    [[nodiscard]] bool writeAt(qint64 offset, const char *data, qint64 size);
    // Appends up to `size` bytes of the file `source` from `offset` on, in the
    // kernel where it can; `copied` is told each step. Returns the bytes
    // copied (fewer when the source ends first), or -1 with the reason in
    // errorString() (naming the output or `sourceName`).
    [[nodiscard]] qint64 copyFrom(int source, const QString &sourceName, qint64 offset, qint64 size,
                                  const std::function<void(qint64)> &copied);
    qint64 pos() const { return position; }

    // Closes the files and removes stale volumes of an earlier build that
    // the installer would otherwise take as continuations of this one.
    [[nodiscard]] bool close();
    // Closes and deletes everything written.
    void discard();

    QStringList volumePaths() const { return paths; }
    // Removes the package of the other form under the same base (volumes
    // beside a single file, or a single file beside volumes), which the
    // installer could open instead of the one written.
    [[nodiscard]] static bool removeOtherForm(const QString &basePath, qint64 volumeSize, QString &error);
    // The file holding volume `number` (from 1) of a stream written with `volumeSize`.
    static QString volumePath(const QString &basePath, qint64 volumeSize, int number);
    QString errorString() const { return error; }

private:
    bool openVolume(int number);
    // The descriptor to append to and how many of `size` bytes fit its volume.
    int appendTarget(qint64 size, qint64 &n);
    qint64 copyByReading(int source, const QString &sourceName, qint64 offset, qint64 size,
                         const std::function<void(qint64)> &copied);
    bool fail(const QString &file, const QString &what);

    QString basePath;
    qint64 volumeSize = 0;
    std::vector<UniqueFd> fds;
    QStringList paths;
    qint64 position = 0;
    QString error;
};
