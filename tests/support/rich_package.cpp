/*
 * Writes a set of source files, has the packaging tool turn them into a package, then takes that
 * package apart and assembles it again with the varying bytes replaced. Source contents come from
 * seeded or purely arithmetic generators. In the second pass, enciphered file bodies are decrypted
 * and encrypted anew, tar bodies get a rewritten archive with a matching digest, and other chunks
 * are copied as they are. The steps depend on their order: write the sources, stamp their times,
 * build, rewrite. Failures return false with a reason in error.
 */
#include "support/rich_package.h"

#include "package/chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "support/lcg.h"
#include "support/package_variants.h"
#include "support/package_writer.h"
#include "support/sandbox.h"
#include "tools/manifest_reader.h"
#include "tools/package_builder.h"
#include "tools/tool_key_provider.h"

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Equal size and seed give equal bytes. Positions 0, 5, 10 and so on hold 'v' and take no number
// from the generator, so changing that pattern shifts the values of all later bytes.
QByteArray noise(int size, quint64 seed)
{
    Lcg lcg(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 5 == 0 ? 'v' : lcg.next() & 0xFF); // partly compressible
    return data;
}

// Raw 16-bit little-endian mono samples of a triangle wave, what FLAC
// payloads carry (integers only, so that every machine builds the same bytes).
QByteArray tone(int samples, int step)
{
    QByteArray data;
    for (int i = 0; i < samples; ++i) {
        // The phase climbs to 2000 and falls back, which keeps samples between -6000 and 6000.
        // With step 37, sample 1 has phase 37 and value 37 * 6 - 6000 = -5778; sample 60 has phase
        // 2220, folded to 1780, and value 4680.
        const int phase = (i * step) % 4000;
        const qint16 v = qint16((phase < 2000 ? phase : 4000 - phase) * 6 - 6000);
        // Splitting the value by shifts puts the low byte first on hosts of either byte order.
        data.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
    }
    return data;
}

// The packaging tool stamps random cipher vectors and the build time into a
// package; the variants must be the same on every run, so those become fixed.
constexpr time_t FixedTime = 1719749100; // 2024-06-30

// Sets access and modification time of everything below dir, but not of dir itself. Symbolic links
// are stamped themselves instead of their targets, and a failed call is ignored.
void stampSources(const QString &dir)
{
    const struct timespec times[2] = {{FixedTime, 0}, {FixedTime, 0}};
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        (void)::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// These deleters let unique_ptr free the libarchive handles on each early return.
struct ArchiveReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};

// Write callback for libarchive, with the receiving QByteArray as its client data. Returning the
// full length reports the block as taken; a smaller count would make libarchive offer the rest
// again or fail.
la_ssize_t appendTo(struct archive *, void *out, const void *data, size_t length)
{
    static_cast<QByteArray *>(out)->append(static_cast<const char *>(data), qsizetype(length));
    return la_ssize_t(length);
}

// The same gzip tar with the describing members' times fixed and no time in the gzip header.
bool restampArchive(const QByteArray &in, QByteArray &out)
{
    std::unique_ptr<struct archive, ArchiveReadFree> reader(archive_read_new());
    std::unique_ptr<struct archive, ArchiveWriteFree> writer(archive_write_new());
    // Filters, format and options have to be set before the archives are opened. The null value
    // switches the gzip timestamp off, and a last block size of 1 leaves the end of the output
    // unpadded. The writer appends to out, so the caller passes an empty array.
    if (!reader || !writer || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), in.constData(), size_t(in.size())) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open(writer.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK)
        return false;
    struct archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        // The modification time is overwritten for each member, while access and change times are
        // removed, so the written headers have no such times to carry.
        archive_entry_set_mtime(entry, FixedTime, 0);
        archive_entry_unset_atime(entry);
        archive_entry_unset_ctime(entry);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return false;
        char buffer[8192];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            if (archive_write_data(writer.get(), buffer, size_t(n)) != n)
                return false;
        }
        // Zero ends this member's data; a negative count is a read error, and going on would leave
        // a truncated member.
        if (n < 0)
            return false;
    }
    // The loop must have stopped at the end of the archive and not at an error or warning. Closing
    // writes the end-of-archive blocks and flushes gzip, so out is complete only after it.
    return status == ARCHIVE_EOF && archive_write_close(writer.get()) == ARCHIVE_OK;
}

// A file chunk's payload encrypted again under fixed vectors (one segment: the fixture's files are small).
bool reencrypt(QByteArray &body, const quint8 *key, int index)
{
    // The upper half of byte 28 holds the cipher type, so 0x21 would give 2. The body has to be at
    // least 29 bytes long.
    const int cipherType = quint8(body.at(28)) >> 4;
    if (cipherType == CIPHER_NONE)
        return true;
    // Skips three zero-terminated fields that start at byte 29. With "a", "bc" and an empty one,
    // the zeros are at 30, 33 and 34, and the payload starts at 35.
    qsizetype at = 29;
    for (int field = 0; field < 3; ++field)
        at = body.indexOf('\0', at) + 1;
    if (at <= 0 || body.size() - at > 65552)
        return false;
    const CBlowFish blowfish(key);
    const CDes des(key);
    // The cast gives both arms the same base type, so the reference binds to one of the two
    // objects without a copy. Types other than DES end up with Blowfish here.
    const CBlockCipher &cipher = cipherType == CIPHER_DES ? static_cast<const CBlockCipher &>(des) : blowfish;
    QByteArray segment = body.mid(at);
    // Decryption works in place on a copy of the payload and returns the plaintext length, which
    // is what gets encrypted again. Until the final replace, body itself is untouched, so a
    // failure leaves it as it was.
    const int length = cipher.decryptCbc(segment.data(), int(segment.size()));
    if (length <= 0)
        return false;
    // Vectors differ by file number and cipher. The number is cut to a byte, so it repeats after
    // 256 file chunks.
    const quint8 iv[8] = {0x56, 0x45, 0x58, quint8(index), 1, 2, 3, quint8(cipherType)};
    const QByteArray again = cipher.encryptCbc(segment.left(length), iv);
    // The new payload goes into the place of the old one, so it must have exactly the same length.
    if (again.size() != body.size() - at)
        return false;
    body.replace(at, again.size(), again);
    return true;
}

} // namespace

// The package the manifest text describes, built by the packaging tool.
bool buildWithTool(const QString &xml, const QString &sourceDir, QByteArray &out, QString &error)
{
    Manifest manifest;
    if (!ManifestReader::parse(xml.toUtf8(), QStringLiteral("fixture.xml"), sourceDir, manifest, error))
        return false;
    ToolKeyProvider key;
    PackageBuilder builder(key);
    // The package is written next to the sources, read back and removed, so sourceDir must be
    // writable and a file of this name does not survive a successful call.
    const QString output = sourceDir + QStringLiteral("/fixture.pkg");
    if (!builder.build(manifest, output, 0)) {
        error = builder.errorString();
        return false;
    }
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + output;
        return false;
    }
    out = file.readAll();
    file.close();
    QFile::remove(output);
    return true;
}

bool buildRichPackage(const QString &dir, QByteArray &out, QString &error)
{
    const auto write = [&dir](const QString &relative, const QByteArray &data) {
        return Sandbox::writeFile(dir + QLatin1Char('/') + relative, data);
    };
    // The chain stops at the first failed write. Each noise file has its own seed, so no two share
    // their contents.
    bool ok = write(QStringLiteral("scripts/pre.sh"), "#!/bin/sh\nexit 0\n") &&
              write(QStringLiteral("scripts/yes.sh"), "#!/bin/sh\nexit 0\n") &&
              write(QStringLiteral("images/MLO"), noise(700, 1)) &&
              write(QStringLiteral("images/u-boot.bin"), noise(1100, 2)) &&
              write(QStringLiteral("images/service-uImage"), noise(1500, 3)) &&
              write(QStringLiteral("images/launcher.xml"), "<launcher/>\n") &&
              write(QStringLiteral("images/update-uImage"), noise(300, 4)) &&
              write(QStringLiteral("images/uImage"), noise(1900, 5)) &&
              write(QStringLiteral("files/plain.bin"), noise(900, 6)) &&
              write(QStringLiteral("files/blowfish.bin"), noise(1300, 7)) &&
              write(QStringLiteral("files/des.bin"), noise(1000, 8)) &&
              write(QStringLiteral("files/zlib.bin"), noise(3000, 9)) &&
              write(QStringLiteral("files/tone-a.raw"), tone(1200, 37)) &&
              write(QStringLiteral("files/tone-b.raw"), tone(1000, 91)) &&
              write(QStringLiteral("files/tone-c.raw"), tone(800, 233)) &&
              write(QStringLiteral("files/never.bin"), noise(200, 10)) &&
              write(QStringLiteral("trees/help/index.txt"), "Help pages\n") &&
              write(QStringLiteral("trees/help/pages/one.txt"), noise(1200, 11)) &&
              write(QStringLiteral("trees/help/pages/two.txt"), "two\n");
    // The link stores the bare name, so it resolves inside its own directory wherever dir is.
    // Creating it fails when "latest" already exists, so a second build in the same dir returns
    // false.
    ok = ok && QFile::link(QStringLiteral("index.txt"), dir + QStringLiteral("/trees/help/latest"));
    if (!ok) {
        error = QStringLiteral("cannot write the sources in ") + dir;
        return false;
    }

    // One arg() call fills each %1 in the text, since it replaces every occurrence of the marker.
    // The ids are those of the running process, so the package's bytes also depend on who builds
    // it.
    const QString owner = QStringLiteral(" uid=\"%1\" gid=\"%2\"").arg(::geteuid()).arg(::getegid());
    const QString xml = QStringLiteral(
        "<package>\n"
        "  <header type=\"3\" board-revision=\"2\">\n"
        "    <compat machine=\"4711\" customization=\"###\"/>\n"
        "    <compat machine=\"4712\" customization=\"EU\"/>\n"
        "    <text index=\"0\">Damaged package fixture</text>\n"
        "    <text index=\"1\">1.0</text>\n"
        "    <text index=\"2\">06/30/2024</text>\n"
        "    <text index=\"3\">14:05</text>\n"
        "  </header>\n"
        "  <script name=\"pre.sh\" source=\"scripts/pre.sh\"/>\n"
        "  <script name=\"yes.sh\" source=\"scripts/yes.sh\" condition=\"0\"/>\n"
        "  <sysfile kind=\"mlo\" source=\"images/MLO\"/>\n"
        "  <sysfile kind=\"u-boot\" source=\"images/u-boot.bin\"/>\n"
        "  <sysfile kind=\"service-kernel\" source=\"images/service-uImage\"/>\n"
        "  <sysfile kind=\"launcher-app-config\" source=\"images/launcher.xml\"/>\n"
        "  <sysfile kind=\"update-kernel\" source=\"images/update-uImage\"/>\n"
        "  <sysfile kind=\"user-kernel\" source=\"images/uImage\"/>\n"
        "  <dir path=\"/rootfs/opt/vex\"%1 mode=\"0755\"/>\n"
        "  <dir path=\"/rootfs/opt/vex/help\"%1 mode=\"0750\"/>\n"
        "  <dir path=\"/rootfs/usr/bin\"%1 mode=\"0755\"/>\n"
        "  <dir path=\"/rootfs/opt/vex/option-b\" mode=\"0755\" condition=\"1\"/>\n"
        "  <dir path=\"/tarn_usr/reports\" fat=\"archive\"/>\n"
        "  <file source=\"files/plain.bin\" destination=\"/rootfs/opt/vex/plain.bin\"%1 mode=\"0644\"/>\n"
        "  <file source=\"files/blowfish.bin\" destination=\"/rootfs/opt/vex/blowfish.bin\"%1 mode=\"0600\""
        " cipher=\"blowfish\" date=\"06/30/2024\" time=\"12:00\"/>\n"
        "  <file source=\"files/des.bin\" destination=\"/tarn_usr/reports/des.bin\" fat=\"read-only\""
        " cipher=\"des\"/>\n"
        "  <file source=\"files/zlib.bin\" destination=\"/rootfs/opt/vex/zlib.bin\"%1 mode=\"0755\""
        " compression=\"zlib\" condition=\"0\"/>\n"
        "  <file source=\"files/tone-a.raw\" destination=\"/rootfs/opt/vex/tone-a.raw\"%1 mode=\"0644\""
        " compression=\"flac\"/>\n"
        "  <file source=\"files/tone-b.raw\" destination=\"/tarn_usr/reports/tone-b.raw\" fat=\"archive\""
        " compression=\"flac\" cipher=\"blowfish\"/>\n"
        "  <file source=\"files/tone-c.raw\" destination=\"/rootfs/opt/vex/tone-c.raw\"%1 mode=\"0644\""
        " compression=\"flac\" cipher=\"des\"/>\n"
        "  <file source=\"files/never.bin\" destination=\"/rootfs/opt/vex/option-b/never.bin\" mode=\"0644\""
        " condition=\"1\"/>\n"
        "  <link path=\"/rootfs/opt/vex/current\" target=\"plain.bin\"%1 check-target=\"true\"/>\n"
        "  <link path=\"/rootfs/usr/bin/vex-zlib\" target=\"/opt/vex/zlib.bin\"/>\n"
        "  <link path=\"/rootfs/opt/vex/option-b-link\" target=\"option-b\" condition=\"1\"/>\n"
        "  <tar source=\"trees/help\" destination=\"/rootfs/opt/vex/help\" compression=\"gzip\"/>\n"
        "</package>\n")
                            .arg(owner);

    // Has to come after the last write, which would set a current time again, and before the tool
    // reads the sources.
    stampSources(dir);

    QByteArray built;
    if (!buildWithTool(xml, dir, built, error))
        return false;
    ToolKeyProvider key;
    PackageWriter fixed;
    int index = 0;
    // The body is the chunk.size bytes that follow the header at chunk.offset.
    for (const ChunkSpan &chunk : chunksOf(built)) {
        QByteArray body = built.mid(chunk.offset + ChunkHeaderSize, chunk.size);
        bool ok = true;
        if (chunk.type == FILE_CHUNK) {
            // The number advances for unencrypted files too, so a vector depends on the chunk's
            // place among all file chunks; adding a file in front changes the later ones.
            ok = reencrypt(body, key.key(), ++index);
        } else if (chunk.type == TAR_CHUNK) {
            // A tar body starts with a 16-byte digest, and the text at byte 22 ends with a zero
            // before the archive. A 5-byte text puts the zero at 27 and head at 28; without a
            // zero, head is 0 and the chunk is refused.
            const qsizetype head = body.indexOf('\0', 22) + 1;
            QByteArray archive;
            ok = head > 0 && restampArchive(body.mid(head), archive);
            // The restamped archive has other bytes, so its digest is computed anew; the fields
            // between digest and archive, from byte 16 up to head, are kept.
            body = BodyBuilder().digest(PackageWriter::md5(archive)).bytes(body.mid(16, head - 16)).bytes(archive);
        }
        if (!ok) {
            error = QStringLiteral("cannot fix the chunk at ") + QString::number(chunk.offset);
            return false;
        }
        // A tar body can change its length, so the chunks are added to a new package instead of
        // being patched inside the built one.
        fixed.addChunk(chunk.type, body);
    }
    // Assigned only after every chunk has succeeded, so a failure leaves the caller's array alone.
    out = fixed.data();
    return true;
}
