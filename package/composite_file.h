#pragma once

#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

class QFile;
struct BlockTable;
class VerifiedBlocks;

// A package given as one file or as numbered volumes (".001", ".002", ...),
// read as one random-access byte stream.
class CompositeFile
{
public:
    CompositeFile();
    ~CompositeFile();
    CompositeFile(const CompositeFile &) = delete;
    CompositeFile &operator=(const CompositeFile &) = delete;

    void setFileName(const QString &name);
    [[nodiscard]] bool open(QIODevice::OpenMode mode);
    bool isOpen() const;
    void close();

    qint64 size() const;
    qint64 pos() const;
    bool seek(qint64 position);
    qint64 seek(qint64 offset, int whence);
    qint64 read(char *data, qint64 maxLen);
    int stat(struct stat *out) const;
    QString fileName() const;

    int volumeCount() const { return int(volumes.size()); }
    // The descriptor of a package that is one open volume and read without a
    // block table, else -1: a payload there may be copied by the kernel at
    // pos() (then seek past it).
    int singleVolumeHandle() const;

    // From now on read() hands out only bytes checked against `table` (see
    // VerifiedBlocks), until close(); null: the bytes as they come again.
    void verifyWith(std::shared_ptr<const BlockTable> table);
    // Hears the reason once, when a checked read fails.
    void setVerifyFailureHandler(std::function<void(const QString &)> onFailure) { failureHeard = std::move(onFailure); }
    bool isVerifying() const { return verified != nullptr; }
    void setReadAhead(bool enabled);
    // Why a checked read failed; empty while none has.
    QString verifyFailure() const;

    // `length` raw bytes at `offset` of the joined volumes, as they are now,
    // without moving the position; safe from several threads. Fewer at the end.
    qint64 readAt(qint64 offset, char *data, qint64 length) const;

private:
    qint64 volumeSize(int index) const;
    qint64 readVolumes(char *data, qint64 maxLen);
    void clearVolumes();

    QString baseName;
    std::vector<std::unique_ptr<QFile>> volumes;
    int currentVolume = -1;
    // Where the last seek went in the current volume, until a read takes it (-1: none).
    qint64 pendingOffset = -1;
    // Volume sizes taken at open: QFile::size() costs an fstat on every call.
    QList<qint64> openSizes;
    std::unique_ptr<VerifiedBlocks> verified;
    std::function<void(const QString &)> failureHeard;
};
