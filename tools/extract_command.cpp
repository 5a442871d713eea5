/*
 * Runs the extract command: it turns the arguments into a request, hands package and request to
 * PackageExtractor, and reports what the extractor collected. The entries, warnings and problems
 * are read back from the extractor after extract() returns, so a partly failed run still reports
 * what it wrote. Text mode splits them between the two streams, JSON mode puts them all into one
 * document; the exit status depends on extract()'s result in both.
 */
#include "tools/extract_command.h"

#include "core/constants.h"
#include "tools/option_parser.h"
#include "tools/package_entries.h"
#include "tools/package_extractor.h"
#include "tools/tool_key_provider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <unistd.h>

namespace {

const char ExtractHelp[] =
    "Usage: vex-pkg-tool extract PKG [-C DIR] [--key-file FILE] [--keep-archives] [--json] [PATH...]\n"
    "\n"
    "Writes the entries of PKG into DIR as they land on the instrument: a\n"
    "destination /rootfs/opt/x becomes DIR/rootfs/opt/x, system files go under\n"
    "their partition (DIR/boot/MLO, DIR/service/uImage, DIR/kernel/uImage; the\n"
    "update system's own files under DIR/update-system), scripts under\n"
    "DIR/scripts (a tar archive's post_tar.sh under DIR/scripts/post-tar/...),\n"
    "the manifest as DIR/manifest.xml. Payloads are decrypted and decompressed\n"
    "as the installer does and written only when they match their MD5; tar\n"
    "archives are checked against their own lists, then unpacked member by\n"
    "member. Modes and dates are applied; owners when run as root, otherwise\n"
    "listed. Conditions are not evaluated: every entry is written, and the\n"
    "listing shows its condition. One line per entry written on standard output.\n"
    "\n"
    "Nothing is written outside DIR: links are written as links and never\n"
    "followed, names with \"..\" are refused, and so is a path that passes\n"
    "through a link or ends on a FIFO or device already in DIR. FIFOs and\n"
    "devices in an archive are not created.\n"
    "\n"
    "PATH (as listed: /rootfs/opt/vex, /boot/MLO, /scripts/pre.sh) extracts\n"
    "that entry and everything below it only.\n"
    "\n"
    "Options:\n"
    "  -C, --directory DIR   where to write (default: the current directory)\n"
    "  --key-file FILE       payload key: 8 raw bytes or 16 hex digits\n"
    "                        (default: the key this tool was built with)\n"
    "  --keep-archives       write tar chunks as their archive files, not unpacked\n"
    "  --json                the entries written, warnings and problems as one JSON\n"
    "                        document on standard output (docs/json.md)\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 every selected entry written, 1 a problem (listed on\n"
    "standard error; the other entries are still written), 2 usage error.\n";

// An empty attribute becomes null, so a reader of the JSON need not tell "" from a missing value.
QJsonValue orNull(const QString &text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

// Builds the JSON report from the request and the extractor's results, so it must be called after
// extract().
QByteArray document(const QString &package, const PackageExtractor::Options &request, const PackageExtractor &extractor)
{
    QJsonArray entries;
    // A negative size or condition becomes null, while 0 stays a number. The size goes through
    // double, which is exact for whole numbers up to 2^53.
    for (const ExtractedEntry &e : extractor.entries())
        entries.append(QJsonObject{{QStringLiteral("kind"), e.kind},
                                   {QStringLiteral("path"), e.path},
                                   {QStringLiteral("size"), e.size >= 0 ? QJsonValue(double(e.size)) : QJsonValue()},
                                   {QStringLiteral("mode"), orNull(e.mode)},
                                   {QStringLiteral("owner"), orNull(e.owner)},
                                   {QStringLiteral("fat"), orNull(e.fat)},
                                   {QStringLiteral("target"), orNull(e.target)},
                                   {QStringLiteral("hardLink"), e.hardLink},
                                   {QStringLiteral("condition"), e.condition >= 0 ? QJsonValue(e.condition) : QJsonValue()}});
    // "ownersApplied" repeats the request's setting, so it is true for a run as root.
    const QJsonObject root{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("tool"), QJsonObject{{QStringLiteral("name"), QStringLiteral("vex-pkg-tool")},
                                             {QStringLiteral("version"), QLatin1String(AppVersion)}}},
        {QStringLiteral("package"), package},
        {QStringLiteral("directory"), request.directory},
        {QStringLiteral("ownersApplied"), request.applyOwners},
        {QStringLiteral("entries"), entries},
        {QStringLiteral("warnings"), QJsonArray::fromStringList(extractor.warnings())},
        {QStringLiteral("problems"), QJsonArray::fromStringList(extractor.problems())},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace

int runExtract(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("extract"), ExtractHelp);
    options.option("directory", true, 'C').option("key-file", true).option("keep-archives", false).option("json", false);
    if (!options.parse(args, out, err))
        return options.status();
    // The first operand is the package; the ones after it are the optional paths.
    if (options.operands().isEmpty())
        return options.usageError(err, QStringLiteral("extract needs a package"));
    ToolKeyProvider key;
    QString error;
    if (options.isSet("key-file") && !key.loadFile(options.value("key-file"), error)) {
        err << "vex-pkg-tool: " << error << '\n';
        return OptionParser::Failure;
    }
    PackageExtractor::Options request;
    request.directory = options.isSet("directory") ? options.value("directory") : QStringLiteral(".");
    // An explicit empty -C is refused instead of falling back to the current directory, which is
    // the default only when the option is absent.
    if (request.directory.isEmpty())
        return options.usageError(err, QStringLiteral("-C needs a directory"));
    // Paths are normalized before they are used as selectors; no path leaves the list empty, which
    // stands for the whole package.
    for (const QString &path : options.operands().mid(1))
        request.selectors << PackageEntries::normalized(path);
    request.keepArchives = options.isSet("keep-archives");
    // Changing a file's owner to another user normally needs root, so the effective user decides,
    // not the one who started the program.
    request.applyOwners = ::geteuid() == 0;
    PackageExtractor extractor(key);
    const bool ok = extractor.extract(options.operands().first(), request);
    // JSON mode returns from this branch: the document already holds warnings and problems, and is
    // written after a failed run as well.
    if (options.isSet("json")) {
        out << QString::fromUtf8(document(options.operands().first(), request, extractor));
        return ok ? OptionParser::Success : OptionParser::Failure;
    }
    for (const ExtractedEntry &e : extractor.entries())
        out << e.text() << '\n';
    // The summary is left out when the run failed with nothing written; an empty success still
    // prints "extracted 0 entries".
    if (ok || !extractor.entries().isEmpty())
        out << "extracted " << extractor.entries().size() << " entries into " << request.directory << '\n';
    // Sends the listing out before the messages, so that they do not overtake it on a shared
    // terminal.
    out.flush();
    // A warning does not change the exit status, which follows ok alone.
    for (const QString &warning : extractor.warnings())
        err << "vex-pkg-tool: warning: " << warning << '\n';
    for (const QString &problem : extractor.problems())
        err << "vex-pkg-tool: " << problem << '\n';
    return ok ? OptionParser::Success : OptionParser::Failure;
}
