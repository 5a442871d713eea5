/*
 * Renders a scanned package as plain text for a terminal. text() collects lines in order: the
 * package and its volumes, the header fields, the integrity state, a table with one row per chunk,
 * and a note on bytes left over at the end. The table's heading and its chunk rows both go through
 * row(), so they share one set of column widths. No payload is decoded here; apart from the volume
 * sizes, which are asked of the file system, the figures come from the inventory.
 */
#include "tools/package_lister.h"

#include "package/chunk.h"
#include "tools/format_names.h"
#include "tools/package_inventory.h"

#include <QFileInfo>
#include <QStringList>

#include <iterator>

namespace {

QString version(int major, int minor) { return QStringLiteral("%1.%2").arg(major).arg(minor); }

// Other chunk types show a dash for compression and cipher, and so does a file chunk whose fields
// could not be read.
bool carriesPayloadCodes(const ChunkRecord &c) { return c.type == FILE_CHUNK && c.fieldsValid; }

QString nameColumn(const ChunkRecord &c)
{
    if (c.type == LINK_CHUNK)
        return c.name + QStringLiteral(" -> ") + c.target;
    return c.name;
}

QString row(const QStringList &cells)
{
    struct Column {
        int width;
        bool right;
    };
    // Widths and alignment of the first seven cells. The eighth, the name, has no entry and is
    // appended unpadded. Justifying only pads and never cuts: offset 4096 becomes six spaces and
    // 4096, while a text wider than its column pushes the rest of the row to the right.
    static const Column columns[] = {{10, true}, {19, false}, {10, true}, {6, true}, {5, false}, {8, false}, {10, true}};
    QString line;
    for (int i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += QLatin1Char(' ');
        const QString &cell = cells.at(i);
        if (i < int(std::size(columns)))
            line += columns[i].right ? cell.rightJustified(columns[i].width) : cell.leftJustified(columns[i].width);
        else
            line += cell;
    }
    return line;
}

QString integrityLine(const IntegrityReport &r)
{
    if (!r.hasChunk)
        return QStringLiteral("Integrity: none (the package is unprotected)");
    // A refusal replaces the figures below, which are shown only when there is none.
    if (!r.refusal.isEmpty())
        return QStringLiteral("Integrity: ") + r.refusal;
    // A block size above zero selects the block form: 3 blocks of 65536 bytes give "version 2, 3
    // blocks of 65536 bytes, table SHA-256", and the digest printed next is then the table's.
    const QString format = r.blockSize > 0
        ? QStringLiteral("version %1, %2 %3 of %4 bytes, table SHA-256")
              .arg(r.formatVersion)
              .arg(r.blockCount)
              .arg(QLatin1String(r.blockCount == 1 ? "block" : "blocks"))
              .arg(r.blockSize)
        : QStringLiteral("version %1, SHA-256").arg(r.formatVersion);
    // The last three texts go in through one arg() call, so a percent sign followed by a digit in
    // the signer's name is not taken for a placeholder.
    return QStringLiteral("Integrity: covered %1 bytes, %2 %3, %4")
        .arg(r.coveredLength)
        .arg(format, QString::fromLatin1(r.sha256.toHex()),
             r.isSigned() ? QStringLiteral("signer %1 (not checked)").arg(r.signer) : QStringLiteral("unsigned"));
}

} // namespace

namespace PackageLister {

QString text(const PackageInventory &inventory)
{
    QStringList lines;
    lines << QStringLiteral("Package %1: %2 bytes in %3 volume(s)")
                 .arg(inventory.volumes.value(0))
                 .arg(inventory.totalSize)
                 .arg(inventory.volumes.size());
    // A volume that has gone since the scan shows 0 bytes, as QFileInfo reports for a missing
    // file.
    for (const QString &volume : inventory.volumes)
        lines << QStringLiteral("  volume %1 (%2 bytes)").arg(volume).arg(QFileInfo(volume).size());

    const HeaderRecord &h = inventory.header;
    const HeaderChunk::Fields &f = h.fields;
    if (!h.found) {
        lines << QStringLiteral("No header chunk.");
    } else {
        lines << QStringLiteral("Header at offset %1%2: package type %3, launcher lib %4, installer lib %5, "
                                "board revision %6, legacy ids %7")
                     .arg(h.offset)
                     .arg(h.valid ? QString() : QStringLiteral(" (damaged)"))
                     .arg(int(f.typeCode))
                     .arg(version(f.launcherMajor, f.launcherMinor), version(f.installerMajor, f.installerMinor))
                     .arg(f.maxBoardRevision())
                     .arg(int(f.legacyIds));
        for (const HeaderChunk::CompatEntry &c : f.compatTable)
            lines << QStringLiteral("  compatible: machine %1, customization \"%2\"")
                         .arg(c.machineId)
                         .arg(QString::fromLatin1(c.customization));
        // Indexed by the text's position, so it needs an entry for every text the header can hold.
        static const char *const labels[] = {"", "", " (creation date)", " (creation time)", "", ""};
        for (int i = 0; i < f.texts.size(); ++i)
            lines << QStringLiteral("  text %1%2: %3").arg(i).arg(QLatin1String(labels[i]), f.texts.at(i));
    }

    lines << integrityLine(inventory.integrity);

    lines << QString()
          << row({QStringLiteral("OFFSET"), QStringLiteral("TYPE"), QStringLiteral("SIZE"), QStringLiteral("COND"),
                  QStringLiteral("COMPR"), QStringLiteral("CIPHER"), QStringLiteral("INSTALLED"),
                  QStringLiteral("NAME")});
    for (const ChunkRecord &c : inventory.chunks) {
        QString name = nameColumn(c);
        // The truncation notice takes the place of the name; unreadable fields only add a remark
        // to it.
        if (!c.complete)
            name = QStringLiteral("(truncated: the body runs past the end of the package)");
        else if (!c.fieldsValid)
            name += QStringLiteral(" (fields do not fit the body)");
        const bool codes = carriesPayloadCodes(c);
        // The dash means "none": no condition, or a negative installed size. Zero is a real value
        // for both and prints as 0.
        lines << row({QString::number(c.offset), FormatNames::chunkType(c.type), QString::number(c.size),
                      c.hasCondition ? QString::number(c.condition) : QStringLiteral("-"),
                      codes ? FormatNames::compression(c.compression) : QStringLiteral("-"),
                      codes ? FormatNames::cipher(c.cipher) : QStringLiteral("-"),
                      c.installedSize >= 0 ? QString::number(c.installedSize) : QStringLiteral("-"), name});
    }
    if (inventory.trailingBytes > 0)
        lines << QStringLiteral("%1 byte(s) after the last chunk").arg(inventory.trailingBytes);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace PackageLister
