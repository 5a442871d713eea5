#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

class CompositeFile;
class KeyProvider;

// Decodes payloads as the installer extracts them, without writing them
// anywhere but (for FLAC) a private temporary file, and digests the result;
// a content sink receives the decoded bytes as they come.
class PayloadCheck
{
public:
    explicit PayloadCheck(KeyProvider &key) : key(key) {}
    // Digest the content with SHA-256 too (for reports that publish it).
    void setSha256(bool on) { withSha256 = on; }
    // Every decoded block, in order; false from the sink fails the decode
    // with sinkError as the reason. Empty: the content is only digested.
    using Sink = std::function<bool(QByteArrayView block, QString &sinkError)>;
    void setSink(Sink sink) { contentSink = std::move(sink); }

    // MD5 of `length` stored bytes at `offset`.
    [[nodiscard]] bool plainDigest(CompositeFile &package, qint64 offset, qint64 length, QByteArray &md5);
    // MD5 and size of what a file chunk payload becomes. A zlib or FLAC
    // payload that decodes to more than outputLimit bytes (negative: no
    // limit) fails, as it fails in the installer.
    [[nodiscard]] bool decodedDigest(CompositeFile &package, qint64 offset, qint64 length, int compression,
                                     int cipher, QByteArray &md5, quint64 &size, qint64 outputLimit = -1);
    QString errorString() const { return error; }
    // After a successful digest with setSha256(true): the content's SHA-256.
    QByteArray sha256() const { return lastSha256; }
    // After a successful decode: what the installer tolerates but a tool
    // should not write (empty when nothing).
    QString warningString() const { return warning; }

private:
    bool copyPath(CompositeFile &package, qint64 length, int cipher, QByteArray &md5, quint64 &size);
    bool blockStream(CompositeFile &package, qint64 offset, qint64 length, QByteArray &md5, quint64 &size,
                     qint64 outputLimit);
    bool flacPath(CompositeFile &package, qint64 length, int cipher, QByteArray &md5, quint64 &size,
                  qint64 outputLimit);

    class ContentHash;
    // Digests the block and hands it to the sink.
    bool take(ContentHash &hash, QByteArrayView block);

    KeyProvider &key;
    Sink contentSink;
    bool sinkFailed = false;
    bool withSha256 = false;
    QByteArray lastSha256;
    QString error;
    QString warning;
};
