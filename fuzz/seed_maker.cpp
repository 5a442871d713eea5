// vex-fuzz-seeds OUTDIR PACKAGE... : seed inputs for the harnesses, from
// packages built (and signed) by vex-pkg-tool.
//   OUTDIR/package/  each package as it stands, and behind the tags of the
//                    trusted verifier with and without the harness's keyring
//   OUTDIR/tool/     each package, and the manifest carried in its XML chunk
//   OUTDIR/payload/  each file chunk payload behind its processing byte; an
//                    encrypted one also decrypted, behind the "encrypt first"
//                    bit; and payloads of several segments, for the batched
//                    decryption
//   OUTDIR/boot/     boot parameter blocks and configuration files
//   OUTDIR/progress/ progress streams as watch reads them
#include "fuzz/encrypted_payload.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "payload/key_provider.h"
#include "tools/package_inventory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdio>

namespace {

constexpr int Segment = 65552;
constexpr int PlainSegment = 65536;
// More than one batch of the threaded decryption (16 segments), the last segment short.
constexpr int LargePlain = 17 * PlainSegment + 1234;
// A few segments within one batch.
constexpr int MediumPlain = 3 * PlainSegment + 777;

// Replaces an existing file and treats a short write as failure. The directory must exist already;
// main() creates them first.
bool write(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The plaintext the tool encrypted, segment by segment; empty when a segment does not decrypt.
QByteArray decrypted(const QByteArray &payload, int cipherType)
{
    const quint8 *key = KeyProviderDefault::instance().key();
    const CBlowFish blowfish(key);
    const CDes des(key);
    // The cast gives both branches the type of a base reference, so the chosen cipher is bound and
    // not copied.
    const CBlockCipher &cipher = cipherType == CIPHER_DES ? static_cast<const CBlockCipher &>(des) : blowfish;
    QByteArray plain;
    for (qsizetype at = 0; at < payload.size(); at += Segment) {
        // A copy, because decryptCbc works in place on the buffer it is given. A payload of 70000
        // bytes is taken as 65552 and then 4448.
        QByteArray segment = payload.mid(at, Segment);
        const int length = cipher.decryptCbc(segment.data(), int(segment.size()));
        // One bad segment discards the plaintext gathered so far, so the caller never stores a
        // partial one.
        if (length <= 0)
            return QByteArray();
        plain += segment.left(length);
    }
    return plain;
}

// Text that compresses well, so that the large seeds cost little to keep.
QByteArray patternText(int size)
{
    QByteArray text;
    for (int line = 0; text.size() < size; ++line)
        text += QByteArray("line ") + QByteArray::number(line) + " of a large payload seed\n";
    return text.left(size);
}


bool writeLargePayloads(const QString &out)
{
    const char blowfish = char(CIPHER_BLOWFISH << 4);
    const char des = char(CIPHER_DES << 4);
    return write(out + QStringLiteral("/payload/large-blowfish-plain"), char(blowfish | 0x80) + patternText(LargePlain))
        && write(out + QStringLiteral("/payload/large-des"),
                 des + encryptedPayload(patternText(MediumPlain), CIPHER_DES, QByteArrayLiteral("VEXSEED1")));
}

// The first byte is the harness's mode: 0 plain lines, 1 --json, 2 | 63 << 2 a terminal 64 columns wide.
bool writeProgressStreams(const QString &out)
{
    const QByteArray update(
        "{\"schema\":1,\"event\":\"activity\",\"t_ms\":0,\"text\":\"UPDATING THE OPERATING SYSTEM\"}\n"
        "{\"schema\":1,\"event\":\"progress\",\"t_ms\":607,\"percent\":2,\"bytes\":1719,\"total\":85926}\n"
        "{\"schema\":1,\"event\":\"step\",\"t_ms\":621,\"text\":\"    installing '/emmc/rootfs/etc/vex/motd'\"}\n"
        "{\"schema\":1,\"event\":\"progress\",\"t_ms\":657,\"percent\":100,\"bytes\":85926,\"total\":85926}\n"
        "{\"schema\":1,\"event\":\"step\",\"t_ms\":1034,\"text\":\"Update completed sucessfully.\"}\n");
    const QByteArray success("{\"schema\":1,\"event\":\"done\",\"t_ms\":1077,\"result\":\"success\","
                             "\"log\":\"/emmc/update/LOG/001_success.log\",\"elapsed_ms\":1077}\n");
    const QByteArray failure("{\"schema\":1,\"event\":\"done\",\"t_ms\":90,\"result\":\"failure\",\"log\":null,"
                             "\"elapsed_ms\":90}\n");
    const char terminal64 = char(2 | (63 << 2));
    return write(out + QStringLiteral("/progress/success"), char(0) + update + success)
        && write(out + QStringLiteral("/progress/success-json"), char(1) + update + success)
        && write(out + QStringLiteral("/progress/success-terminal"), terminal64 + update + success)
        && write(out + QStringLiteral("/progress/failure-terminal"), terminal64 + update.left(200) + failure)
        && write(out + QStringLiteral("/progress/closed-early"), char(0) + update);
}

// Layout after the leading 0 byte: 16 bytes of text, four zero bytes, the flags, then both names,
// each ended by a NUL. The leading byte tells a block from the configuration seeds, which start
// with 1.
QByteArray bootBlock(const QByteArray &pkgFile, const QByteArray &logName, quint32 flags)
{
    QByteArray block(24, '\0');
    block.replace(0, 16, "VEXPKGINSTALLER!");
    // Lowest byte first whatever the host: flags of 1 become 01 00 00 00.
    for (int i = 0; i < 4; ++i)
        block[20 + i] = char((flags >> (8 * i)) & 0xFF);
    return char(0) + block + pkgFile + '\0' + logName + '\0';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: vex-fuzz-seeds OUTDIR PACKAGE...\n");
        return 2;
    }
    const QString out = QFile::decodeName(argv[1]);
    for (const char *sub : {"package", "tool", "payload", "boot", "progress"}) {
        if (!QDir().mkpath(out + QLatin1Char('/') + QLatin1String(sub)))
            return 1;
    }
    int payloads = 0;
    // A signed copy of a package carries the same payloads and manifest: each is kept once.
    QSet<QByteArray> cut;
    for (int i = 2; i < argc; ++i) {
        const QString path = QFile::decodeName(argv[i]);
        const QString base = QFileInfo(path).completeBaseName();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        // The package harness's tags: "TRUST" and an odd byte (the harness's keyring) or an even one (none).
        if (!write(out + QStringLiteral("/package/") + base, bytes) || !write(out + QStringLiteral("/tool/") + base, bytes)
            || !write(out + QStringLiteral("/package/%1-keyring").arg(base), "TRUST\x01" + bytes)
            || !write(out + QStringLiteral("/package/%1-no-keyring").arg(base), QByteArray("TRUST\0", 6) + bytes))
            return 1;
        PackageInventory inventory;
        if (!inventory.read(path)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], qPrintable(inventory.error));
            return 1;
        }
        for (const ChunkRecord &c : inventory.chunks) {
            if (c.payloadOffset < 0 || c.payloadOffset + c.payloadSize > bytes.size())
                continue;
            const QByteArray payload = bytes.mid(c.payloadOffset, c.payloadSize);
            if (cut.contains(payload))
                continue;
            cut.insert(payload);
            if (c.type == XML_CHUNK) {
                // The manifest, whatever bytes the XML chunk stores in front of it.
                const qsizetype start = payload.indexOf("<");
                if (start >= 0 && !write(out + QStringLiteral("/tool/%1-manifest.xml").arg(base), payload.mid(start)))
                    return 1;
                continue;
            }
            if (c.type != FILE_CHUNK)
                continue;
            const QString name = out + QStringLiteral("/payload/%1-%2").arg(base).arg(++payloads);
            const char mode = char((c.compression & 0x03) | ((c.cipher & 0x03) << 4));
            if (!write(name, mode + payload))
                return 1;
            if (c.cipher == CIPHER_BLOWFISH || c.cipher == CIPHER_DES) {
                const QByteArray plain = decrypted(payload, c.cipher);
                if (!plain.isEmpty() && !write(name + QStringLiteral("-plain"), char(mode | 0x80) + plain))
                    return 1;
            }
        }
    }
    if (!writeLargePayloads(out) || !writeProgressStreams(out))
        return 1;
    const QByteArray config("<?xml version=\"1.0\"?>\n<CONFIG>\n  <DATE_TIME>original</DATE_TIME>\n</CONFIG>\n");
    if (!write(out + QStringLiteral("/boot/block-update"),
               bootBlock("/emmc/update/system-update.pkg", "004_error.log", 1))
        || !write(out + QStringLiteral("/boot/block-empty"), bootBlock("", "", 0))
        || !write(out + QStringLiteral("/boot/config-original"), char(1) + config)
        || !write(out + QStringLiteral("/boot/config-other"),
                  char(1) + QByteArray("<CONFIG><DATE_TIME>pkg_creation</DATE_TIME><DATE_TIME>x</DATE_TIME></CONFIG>")))
        return 1;
    std::printf("seeds in %s: %d payload(s)\n", argv[1], payloads);
    return 0;
}
