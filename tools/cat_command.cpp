/*
 * Finds what one path of a package installs and streams its content to the output. runCat() turns
 * the package into a list of entries and looks for the path there; a file found is decoded by
 * EntryContent. When no entry has the path, catMember() searches the tar archives from the last
 * chunk to the first. Both ways hand their blocks to writeRaw(), so content is not gathered in
 * memory here, and a failure may come after part of it is already out.
 */
#include "tools/cat_command.h"

#include "package/composite_file.h"
#include "tools/entry_content.h"
#include "tools/option_parser.h"
#include "tools/package_entries.h"
#include "tools/package_inventory.h"
#include "tools/tar_member_reader.h"
#include "tools/tool_key_provider.h"

#include <QIODevice>
#include <QTextStream>

namespace {

const char CatHelp[] =
    "Usage: vex-pkg-tool cat PKG PATH [--key-file FILE]\n"
    "\n"
    "Writes the content that one entry of PKG installs to standard output,\n"
    "decrypted and decompressed as the installer does: a file, script or\n"
    "system file named as \"extract\" lays them out (/rootfs/etc/motd,\n"
    "/boot/MLO, /scripts/pre.sh, /manifest.xml), a tar chunk's archive by its\n"
    "archive path, or a member of a tar chunk by its path inside the archive's\n"
    "destination (/rootfs/opt/vex/help/index.txt). When several chunks write\n"
    "the path, the last one is taken, as on the instrument.\n"
    "\n"
    "Options:\n"
    "  --key-file FILE   payload key: 8 raw bytes or 16 hex digits\n"
    "                    (default: the key this tool was built with)\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 the whole content was written, 1 no such entry, or it does\n"
    "not decode or match its MD5 (what decoded has been written), 2 usage error.\n";

// Bytes as they are; a stream on a string (the tests) takes them one
// Latin-1 character per byte.
bool writeRaw(QTextStream &out, QByteArrayView bytes, QString &error)
{
    // Without a device there is nowhere to put raw bytes. Latin-1 maps each byte to the character
    // of the same value, so 0xE9 becomes U+00E9 and a test can compare exactly.
    QIODevice *device = out.device();
    if (!device) {
        out << QString::fromLatin1(bytes.data(), bytes.size());
        return true;
    }
    // Text still in the stream's buffer has to go first, or the bytes written straight to the
    // device would overtake it. Going through the stream itself would encode them as text. A short
    // write counts as a failure.
    out.flush();
    if (device->write(bytes.data(), bytes.size()) != bytes.size()) {
        error = QStringLiteral("cannot write to standard output");
        return false;
    }
    return true;
}

// A member of one of the package's tar archives, the last archive holding it first.
bool catMember(CompositeFile &package, const PackageInventory &inventory, const QList<PackageEntry> &entries,
               const QString &path, QTextStream &out, QString &error)
{
    // Going backwards makes the archive that is unpacked last win. A path equal to the archive's
    // own destination is passed over, since it names the directory and not a member.
    for (auto e = entries.crbegin(); e != entries.crend(); ++e) {
        const ChunkRecord &c = inventory.chunks.at(e->chunk);
        const QString directory = PackageEntries::archiveDirectory(c.name);
        if (e->kind != PackageEntry::Archive || !PackageEntries::selects(directory, path) || path == directory)
            continue;
        TarMemberReader reader(package, c.payloadOffset, c.payloadSize);
        if (!reader.open(error))
            return false;
        TarMember m;
        // next() returns false both at the end and on a failure, and the text in error tells them
        // apart below. It therefore has to be empty when this function is called.
        while (reader.next(m, error)) {
            if (PackageEntries::normalized(directory + QLatin1Char('/') + m.path) != path)
                continue;
            // The first member with this path settles the result: a file is streamed, and anything
            // else ends the search with an error instead of going on to an earlier archive.
            if (m.type == TarMember::File)
                return reader.readData([&out](QByteArrayView block, QString &e) { return writeRaw(out, block, e); }, error);
            error = path + QStringLiteral(": a ") + m.typeName()
                + (m.linkTarget.isEmpty() ? QString() : QStringLiteral(" to ") + m.linkTarget) + QStringLiteral(" in ")
                + c.name + QStringLiteral(", which has no content of its own");
            return false;
        }
        if (!error.isEmpty())
            return false;
    }
    error = path + QStringLiteral(": no such entry in the package");
    return false;
}

} // namespace

int runCat(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("cat"), CatHelp);
    options.option("key-file", true);
    if (!options.parse(args, out, err))
        return options.status();
    if (options.operands().size() != 2)
        return options.usageError(err, QStringLiteral("cat takes a package and one path"));
    const auto fail = [&err](const QString &message) {
        err << "vex-pkg-tool: " << message << '\n';
        return OptionParser::Failure;
    };
    ToolKeyProvider key;
    QString error;
    if (options.isSet("key-file") && !key.loadFile(options.value("key-file"), error))
        return fail(error);
    const QString pkg = options.operands().first();
    const QString path = PackageEntries::normalized(options.operands().at(1));
    PackageInventory inventory;
    if (!inventory.read(pkg))
        return fail(inventory.error);
    CompositeFile package;
    package.setFileName(pkg);
    if (!package.open(QIODevice::ReadOnly))
        return fail(pkg + QStringLiteral(": cannot open the package"));
    const QList<PackageEntry> entries = PackageEntries::of(inventory);
    const PackageEntry *entry = nullptr;
    // There is no break, so the last match stays: if chunks 2 and 5 both write the path, chunk 5
    // is shown. The pointer refers into entries, which must stay unchanged while it is used.
    for (const PackageEntry &e : entries) {
        if (e.path == path)
            entry = &e;
    }
    if (!entry) {
        const bool ok = catMember(package, inventory, entries, path, out, error);
        out.flush();
        return ok ? OptionParser::Success : fail(error);
    }
    const ChunkRecord &c = inventory.chunks.at(entry->chunk);
    if (entry->kind == PackageEntry::Directory)
        return fail(path + QStringLiteral(": a directory"));
    if (entry->kind == PackageEntry::Link)
        return fail(path + QStringLiteral(": a link to ") + c.target + QStringLiteral(", which has no content of its own"));
    EntryContent content(package, key);
    // Blocks go out while decoding is still under way, so an error found at the end cannot take
    // them back; the exit status and the message report it.
    const bool ok = content.read(c, [&out](QByteArrayView block, QString &e) { return writeRaw(out, block, e); }, error);
    out.flush();
    return ok ? OptionParser::Success : fail(path + QStringLiteral(": ") + error);
}
