#pragma once

#include "tools/payload_check.h"

#include <QByteArray>
#include <QString>

class CompositeFile;
class KeyProvider;
struct ChunkRecord;

// What one chunk puts on the instrument, decoded as the installer decodes
// it and checked against the MD5 the chunk carries: a script's or system
// file's stored bytes, a file chunk's payload decrypted and decompressed
// within its installed size, a tar chunk's archive as stored, the manifest.
class EntryContent
{
public:
    EntryContent(CompositeFile &package, KeyProvider &key) : package(package), payloads(key) {}
    void setSha256(bool on) { payloads.setSha256(on); }

    // The content into sink (may be empty: digest only). False when it does
    // not decode or does not match its MD5; the sink has then seen what
    // decoded up to that point.
    [[nodiscard]] bool read(const ChunkRecord &chunk, const PayloadCheck::Sink &sink, QString &error);
    QByteArray sha256() const { return payloads.sha256(); }
    quint64 size() const { return bytes; }

private:
    CompositeFile &package;
    PayloadCheck payloads;
    quint64 bytes = 0;
};
