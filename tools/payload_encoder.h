#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class KeyProvider;
class PayloadSink;

// Streams one source file into a sink as a file chunk payload: compressed
// (none, zlib blocks, FLAC) and encrypted (none, Blowfish, DES) as asked,
// hashing the source on the way.
class PayloadEncoder
{
public:
    struct Result {
        QByteArray digest;     // MD5 of the source, i.e. of the installed file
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
    // Empty after a failure of the sink itself: the sink knows the reason.
    QString errorString() const { return error; }

private:
    KeyProvider &key;
    bool derivedVectors = false;
    std::function<void(qint64)> progress;
    QString error;
};
