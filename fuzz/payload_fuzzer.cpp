// One file chunk payload through the installer's extraction: the first
// byte picks the path, the rest is the payload.
//   bits 0-1  compression code: none, zlib blocks, FLAC, unknown
//   bits 4-5  cipher code: none, Blowfish, DES, unknown
//   bit 7     encrypt the bytes first, the way the packaging tool does, so
//             that mutations reach the decoders behind a cipher
// An encrypted, uncompressed payload of more than one segment is extracted
// twice, seeing one core and two: the serial loop and the batched
// decryption on helper threads must agree on the outcome and on every byte
// written, a failure included.
#include "fuzz/core_count.h"
#include "fuzz/encrypted_payload.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "installers/file_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "payload/block_cipher_strategy.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"

#include <QFile>
#include <QFileInfo>

namespace {



QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    (void)FuzzSandbox::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzSandbox &sandbox = FuzzSandbox::instance();
    sandbox.begin();
    const int mode = data[0];
    const int compression = mode & 0x03;
    const int cipher = (mode >> 4) & 0x03;
    const bool knownCipher = cipher == CIPHER_BLOWFISH || cipher == CIPHER_DES;
    const bool preEncrypt = (mode & 0x80) && knownCipher;
    const QByteArray plain(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray payload = preEncrypt ? encryptedPayload(plain, cipher, QByteArrayLiteral("VEXFUZZ1")) : plain;

    const QString input = sandbox.path(QStringLiteral("payload.bin"));
    const QString output = sandbox.path(QStringLiteral("emmc/rootfs/out.bin"));
    FuzzSandbox::require(FuzzSandbox::writeFile(input, payload), "the payload is written");
    const auto extract = [&](int cores, const QString &destination) {
        vexCoreCountSet(cores);
        CompositeFile package;
        package.setFileName(input);
        FuzzSandbox::require(package.open(QIODevice::ReadOnly) && package.seek(0), "the payload opens");
        FileChunk chunk(nullptr);
        const bool extracted = chunk.extractPayload(package, quint32(payload.size()), destination, compression, cipher);
        vexCoreCountSet(0);
        return extracted;
    };
    const bool ok = extract(2, output);
    if (compression == COMPRESSION_NONE && cipher != CIPHER_NONE && payload.size() > BlockCipherStrategy::SegmentSize) {
        const QString serial = sandbox.path(QStringLiteral("emmc/rootfs/out-serial.bin"));
        FuzzSandbox::require(extract(1, serial) == ok, "one core and two agree on the outcome");
        FuzzSandbox::require(QFileInfo::exists(serial) == QFileInfo::exists(output) && readAll(serial) == readAll(output),
                             "one core and two write the same bytes");
    }
    // A plain copy, and a decryption of what the tool encrypted, give back the bytes exactly.
    if (compression == COMPRESSION_NONE && (cipher == CIPHER_NONE || preEncrypt)) {
        FuzzSandbox::require(ok, "a plain or freshly encrypted payload extracts");
        FuzzSandbox::require(readAll(output) == plain, "the extracted file holds the payload's bytes");
    }
    sandbox.finish();
    return 0;
}
