// The packaging tool's readers: the bytes as a manifest, and as a package
// for `list` (text and JSON), `verify`, `extract` (whose writes the write
// guard keeps inside the sandbox) and `diff` (a package against itself
// differs in nothing). For each file chunk the
// installer's extraction and the tool's decoding must agree on whether the
// payload decodes and on the MD5 of what it becomes.
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "installers/file_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "tools/json_report.h"
#include "tools/manifest_reader.h"
#include "tools/package_diff.h"
#include "tools/package_extractor.h"
#include "tools/package_snapshot.h"
#include "tools/package_inventory.h"
#include "tools/package_lister.h"
#include "tools/package_verifier.h"
#include "tools/payload_check.h"
#include "tools/tool_key_provider.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

// Enough to reach every path without one input taking seconds.
constexpr int MaxPayloadsCompared = 16;

// Streams the file through the hash and sets md5 only on success; a file that cannot be opened or
// read leaves the caller's value as it was.
bool fileMd5(const QString &path, QByteArray &md5)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return false;
    md5 = hash.result();
    return true;
}

// Writes one payload to a file of its own and decodes it twice, through FileChunk and through
// PayloadCheck, with the compression and cipher of the same record, so that only the decoder
// differs.
void compare(FuzzSandbox &sandbox, const QByteArray &payload, const ChunkRecord &record)
{
    const QString input = sandbox.path(QStringLiteral("payload.bin"));
    FuzzSandbox::require(FuzzSandbox::writeFile(input, payload), "the payload is written");

    const QString output = sandbox.path(QStringLiteral("emmc/rootfs/out.bin"));
    // The output path is the same for every payload, so without the removal an extraction that
    // wrote nothing could be judged by the previous payload's file.
    QFile::remove(output);
    QByteArray installed;
    bool installerOk = false;
    {
        CompositeFile package;
        package.setFileName(input);
        FuzzSandbox::require(package.open(QIODevice::ReadOnly) && package.seek(0), "the payload opens");
        FileChunk chunk(nullptr);
        // Success takes both a true return and an output that can be hashed: an extraction that
        // reports success but leaves no file counts as a failure.
        installerOk = chunk.extractPayload(package, quint32(payload.size()), output, record.compression,
                                           record.cipher)
            && fileMd5(output, installed);
    }
    QByteArray decoded;
    quint64 decodedSize = 0;
    bool toolOk = false;
    QString toolError;
    {
        CompositeFile package;
        package.setFileName(input);
        FuzzSandbox::require(package.open(QIODevice::ReadOnly), "the payload opens");
        ToolKeyProvider key;
        PayloadCheck check(key);
        // The offset is 0, not record.payloadOffset, because payload.bin holds the payload alone.
        toolOk = check.decodedDigest(package, 0, payload.size(), record.compression, record.cipher, decoded,
                                     decodedSize);
        toolError = check.errorString();
    }
    // Two failures count as agreement, whatever the digests hold. One success against one failure
    // is a disagreement, and so are two successes with different MD5s.
    if (installerOk != toolOk || (installerOk && installed != decoded)) {
        std::fprintf(stderr,
                     "\n*** installer and tool disagree on the file chunk at offset %lld (compression %d, "
                     "cipher %d): installer %s %s, tool %s %s %s\n",
                     static_cast<long long>(record.offset), record.compression, record.cipher,
                     installerOk ? "extracts" : "fails", installed.toHex().constData(),
                     toolOk ? "decodes" : "fails", decoded.toHex().constData(), qPrintable(toolError));
        FuzzSandbox::require(false, "installer and tool agree on every payload");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)FuzzSandbox::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSandbox &sandbox = FuzzSandbox::instance();
    // Comes before the first file of the input is written; finish() closes the bracket after the
    // last payload is compared.
    sandbox.begin();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    Manifest manifest;
    QString error;
    (void)ManifestReader::parse(bytes, QStringLiteral("fuzz.xml"), sandbox.path(QStringLiteral("src")), manifest,
                                error);

    const QString path = sandbox.path(QStringLiteral("package.pkg"));
    FuzzSandbox::require(FuzzSandbox::writeFile(path, bytes), "the package is written");
    PackageInventory inventory;
    ToolKeyProvider key;
    PackageVerifier verifier(key);
    // With a readable inventory the listing, verification and both JSON reports share it;
    // otherwise verify() gets the path alone, so the bytes reach the verifier either way.
    if (inventory.read(path)) {
        (void)PackageLister::text(inventory);
        verifier.setContentSha256(true);
        // The verdict does not end the input: it only goes into the JSON report, and extraction
        // and the comparisons below run for rejected packages too.
        const bool accepted = verifier.verify(path, inventory);
        (void)JsonReport::list(inventory, verifier);
        (void)JsonReport::verify(inventory, verifier, accepted);
    } else {
        (void)verifier.verify(path);
    }

    PackageExtractor extractor(key);
    PackageExtractor::Options extraction;
    extraction.directory = sandbox.path(QStringLiteral("extracted"));
    (void)extractor.extract(path, extraction);
    PackageSnapshot snapshot(key);
    if (snapshot.read(path))
        FuzzSandbox::require(PackageDiff::compare(snapshot, snapshot).isEmpty(), "a package does not differ from itself");

    int compared = 0;
    for (const ChunkRecord &record : inventory.chunks) {
        // This loop runs even when the inventory did not read, so each record is checked by
        // itself. The payload must end within the input: with 100 bytes, offset 60 and size 40
        // pass, while size 41 is skipped, since mid() would quietly cut it short.
        if (record.type != FILE_CHUNK || !record.complete || !record.fieldsValid || record.payloadOffset < 0
            || record.payloadOffset + record.payloadSize > bytes.size())
            continue;
        // Only records that passed the checks above are counted; the 17th makes compared 17, which
        // is over 16, and ends the loop before it is decoded.
        if (++compared > MaxPayloadsCompared)
            break;
        compare(sandbox, bytes.mid(record.payloadOffset, record.payloadSize), record);
    }
    sandbox.finish();
    return 0;
}
