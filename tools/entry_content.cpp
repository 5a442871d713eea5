/*
 * Decodes one chunk's content, passes it block by block to an optional sink and compares its MD5
 * with the chunk's digest. File chunks go through decryption and decompression; other chunks are
 * read as stored.
 */
#include "tools/entry_content.h"

#include "package/chunk.h"
#include "tools/package_inventory.h"

bool EntryContent::read(const ChunkRecord &c, const PayloadCheck::Sink &sink, QString &error)
{
    bytes = 0;
    // Blocks are counted before the caller's sink sees them, so size() works without a sink; a
    // sink that returns false passes its refusal on through the wrapper.
    payloads.setSink([&](QByteArrayView block, QString &sinkError) {
        bytes += quint64(block.size());
        return !sink || sink(block, sinkError);
    });
    QByteArray md5;
    bool decoded = false;
    if (c.type == FILE_CHUNK) {
        quint64 size = 0;
        decoded = payloads.decodedDigest(package, c.payloadOffset, c.payloadSize, c.compression, c.cipher, md5, size,
                                         c.installedSize);
    } else if (c.payloadOffset >= 0) {
        decoded = payloads.plainDigest(package, c.payloadOffset, c.payloadSize, md5);
    } else {
        error = QStringLiteral("no content");
        return false;
    }
    payloads.setSink({});
    if (!decoded) {
        error = payloads.errorString().isEmpty() ? QStringLiteral("the payload cannot be read") : payloads.errorString();
        return false;
    }
    // A tar chunk's digest is not what the installer checks (its members
    // are checked against the archive's own list), and the manifest has none.
    if (c.type != TAR_CHUNK && !c.digest.isEmpty() && md5 != c.digest) {
        error = QStringLiteral("MD5 mismatch: the content does not match its digest");
        return false;
    }
    return true;
}
