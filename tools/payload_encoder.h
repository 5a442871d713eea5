#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class ChunkWriter;
class KeyProvider;
class PayloadSink;
class UniqueFd;

// Streams one source file into a sink as a file chunk payload: compressed
// (none, zlib blocks, FLAC) and encrypted (none, Blowfish, DES) as asked,
// hashing the source on the way.
class PayloadEncoder
{
public:
    struct Result {
        QByteArray digest;     // MD5 of the source, i.e. of the installed file (not by copy())
        quint64 sourceSize = 0;
        qint64 payloadSize = 0; // bytes given to the sink
    };

    explicit PayloadEncoder(KeyProvider &key) : key(key) {}
    // Cipher vectors derived from the key and the content, not random
    // (reproducible builds; see SegmentEncryptor).
    void setDerivedVectors(bool on) { derivedVectors = on; }
    // Told the size of every block read from the source.
    void setProgress(const std::function<void(qint64)> &sourceRead) { progress = sourceRead; }

    [[nodiscard]] bool encode(const QString &source, int compression, int cipher, PayloadSink &sink,
                              Result &result);
    // A payload neither compressed nor encrypted: the source as it is,
    // copied in the kernel where it can be. Its MD5 is left to the caller,
    // who can take it from the bytes written.
    [[nodiscard]] bool copy(const QString &source, ChunkWriter &writer, Result &result);
    // Empty after a failure of the sink itself: the sink knows the reason.
    QString errorString() const { return error; }

private:
    bool openSource(const QString &source, UniqueFd &fd, qint64 &size);

    KeyProvider &key;
    bool derivedVectors = false;
    std::function<void(qint64)> progress;
    QString error;
};
