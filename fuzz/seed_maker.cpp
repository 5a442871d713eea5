// vex-fuzz-seeds OUTDIR PACKAGE... : seed inputs for the four harnesses,
// from packages built by vex-pkg-tool.
//   OUTDIR/package/  each package as it stands
//   OUTDIR/tool/     each package, and the manifest carried in its XML chunk
//   OUTDIR/payload/  each file chunk payload behind its processing byte; an
//                    encrypted one also decrypted, behind the "encrypt first" bit
//   OUTDIR/boot/     boot parameter blocks and configuration files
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

#include <cstdio>

namespace {

// Step through encrypted bytes, 65536 + 16. The payload harness encrypts plain pieces of 65536
// bytes, each on its own, so the pieces are decrypted on their own too.
constexpr int Segment = 65552;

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
    // Wrong usage exits with 2, any later failure with 1.
    if (argc < 3) {
        std::fprintf(stderr, "usage: vex-fuzz-seeds OUTDIR PACKAGE...\n");
        return 2;
    }
    const QString out = QFile::decodeName(argv[1]);
    for (const char *sub : {"package", "tool", "payload", "boot"}) {
        // mkpath also succeeds for a directory that exists, so the tool can run again over the
        // same OUTDIR.
        if (!QDir().mkpath(out + QLatin1Char('/') + QLatin1String(sub)))
            return 1;
    }
    // Runs on across packages and is not reset: two payloads of a and one of b become a-1, a-2 and
    // b-3.
    int payloads = 0;
    for (int i = 2; i < argc; ++i) {
        const QString path = QFile::decodeName(argv[i]);
        // Drops only the last suffix: "system.v2.pkg" gives "system.v2". The base names must
        // differ between packages, because seeds of the same name replace each other.
        const QString base = QFileInfo(path).completeBaseName();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        if (!write(out + QStringLiteral("/package/") + base, bytes) || !write(out + QStringLiteral("/tool/") + base, bytes))
            return 1;
        PackageInventory inventory;
        // A package that cannot be inventoried ends the whole run.
        if (!inventory.read(path)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], qPrintable(inventory.error));
            return 1;
        }
        for (const ChunkRecord &c : inventory.chunks) {
            // Skips a chunk whose payload does not lie wholly in the file, since mid() would
            // silently return less.
            if (c.payloadOffset < 0 || c.payloadOffset + c.payloadSize > bytes.size())
                continue;
            const QByteArray payload = bytes.mid(c.payloadOffset, c.payloadSize);
            if (c.type == XML_CHUNK) {
                // The manifest, whatever bytes the XML chunk stores in front of it.
                const qsizetype start = payload.indexOf("<");
                // A chunk without '<' gives no manifest seed, and that is no error.
                if (start >= 0 && !write(out + QStringLiteral("/tool/%1-manifest.xml").arg(base), payload.mid(start)))
                    return 1;
                continue;
            }
            if (c.type != FILE_CHUNK)
                continue;
            const QString name = out + QStringLiteral("/payload/%1-%2").arg(base).arg(++payloads);
            // The same bit positions the payload harness takes apart: compression 1 with cipher 2
            // gives 0x21.
            const char mode = char((c.compression & 0x03) | ((c.cipher & 0x03) << 4));
            if (!write(name, mode + payload))
                return 1;
            if (c.cipher == CIPHER_BLOWFISH || c.cipher == CIPHER_DES) {
                const QByteArray plain = decrypted(payload, c.cipher);
                // Sets bit 7, so 0x21 becomes 0xA1 and the harness encrypts the bytes again
                // itself. A payload that does not decrypt just gets no such seed.
                if (!plain.isEmpty() && !write(name + QStringLiteral("-plain"), char(mode | 0x80) + plain))
                    return 1;
            }
        }
    }
    const QByteArray config("<?xml version=\"1.0\"?>\n<CONFIG>\n  <DATE_TIME>original</DATE_TIME>\n</CONFIG>\n");
    // A block with both names and a flag, one with neither, a configuration with one DATE_TIME and
    // one with two.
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
