/*
 * Reads two packages into snapshots, compares them and prints the result as text or as one JSON
 * document. runDiff drives it all: options and key come first, then both snapshots, which share
 * one key provider, then the comparison, which runs when both packages could be read. writeText
 * and document render the same list of differences; problems go to the error stream in text mode
 * and into the document in JSON mode. The exit status puts problems before differences.
 */
#include "tools/diff_command.h"

#include "core/constants.h"
#include "tools/option_parser.h"
#include "tools/package_diff.h"
#include "tools/package_snapshot.h"
#include "tools/tool_key_provider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

const char DiffHelp[] =
    "Usage: vex-pkg-tool diff OLD NEW [--json] [--key-file FILE]\n"
    "\n"
    "Shows what changes on the instrument from package OLD to package NEW:\n"
    "the header's fields, then every script, system file, directory, tar\n"
    "archive and its members, file and link added, removed or changed, by\n"
    "the path \"extract\" writes it to. An entry changes in its installed\n"
    "content (SHA-256 and size, decoded as the installer decodes it), mode or\n"
    "FAT attributes, owner, date, link target or condition. When several\n"
    "chunks write one path the last one counts, as on the instrument; the\n"
    "manifest and the integrity chunk are not compared. Nothing is printed\n"
    "when the packages install the same.\n"
    "\n"
    "Options:\n"
    "  --json            one JSON document instead (docs/json.md)\n"
    "  --key-file FILE   payload key of both packages: 8 raw bytes or 16 hex\n"
    "                    digits (default: the key this tool was built with)\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status as diff(1): 0 the same, 1 different, 2 trouble (a package\n"
    "or one of its entries cannot be read; a usage error).\n";

enum Status { Same = 0, Different = 1, Trouble = 2 };

QString shown(const QString &name, const QString &value)
{
    // A SHA-256 of 64 hex digits is cut to its first 16 to keep the line short; the JSON document
    // carries it whole.
    if (name == QLatin1String("sha256") && value.size() == 64)
        return value.left(16);
    // Quotes keep an empty value visible and hold a value with spaces together; an absent one
    // shows as (none), without quotes.
    if (value.isEmpty() || value.contains(QLatin1Char(' ')))
        return QLatin1Char('"') + value + QLatin1Char('"');
    return value;
}

void writeText(const QList<EntryDifference> &differences, QTextStream &out)
{
    for (const EntryDifference &d : differences) {
        // Pads the change to eight columns so that the kinds line up; leftJustified does not cut a
        // longer name.
        out << d.changeName().leftJustified(8) << d.kind;
        if (!d.path.isEmpty())
            out << ' ' << d.path;
        // The field list is written for changed entries; added and removed ones end after the
        // path.
        if (d.change == EntryDifference::Changed) {
            QStringList changes;
            // With old 0644 and new 0755, a field "mode" becomes "mode 0644 -> 0755"; without an
            // old value, "mode (none) -> 0755".
            for (const FieldChange &f : d.fields)
                changes << f.name + QLatin1Char(' ') + (f.hasOld ? shown(f.name, f.oldValue) : QStringLiteral("(none)"))
                        + QStringLiteral(" -> ") + (f.hasNew ? shown(f.name, f.newValue) : QStringLiteral("(none)"));
            out << ": " << changes.join(QStringLiteral(", "));
        }
        out << '\n';
    }
}

// Null stands for an absent value, so an empty string stays distinct from it.
QJsonValue orNull(bool has, const QString &value) { return has ? QJsonValue(value) : QJsonValue(); }

QByteArray document(const QString &before, const QString &after, const QList<EntryDifference> &differences,
                    const QStringList &problems)
{
    QJsonArray list;
    for (const EntryDifference &d : differences) {
        QJsonArray fields;
        for (const FieldChange &f : d.fields)
            fields.append(QJsonObject{{QStringLiteral("name"), f.name},
                                      {QStringLiteral("old"), orNull(f.hasOld, f.oldValue)},
                                      {QStringLiteral("new"), orNull(f.hasNew, f.newValue)}});
        list.append(QJsonObject{{QStringLiteral("change"), d.changeName()},
                                {QStringLiteral("kind"), d.kind},
                                {QStringLiteral("path"), d.path.isEmpty() ? QJsonValue() : QJsonValue(d.path)},
                                {QStringLiteral("fields"), fields}});
    }
    // "same" is false as soon as a problem exists: an empty difference list may then just mean
    // that nothing was compared.
    const QJsonObject root{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("tool"), QJsonObject{{QStringLiteral("name"), QStringLiteral("vex-pkg-tool")},
                                             {QStringLiteral("version"), QLatin1String(AppVersion)}}},
        {QStringLiteral("old"), before},
        {QStringLiteral("new"), after},
        {QStringLiteral("same"), differences.isEmpty() && problems.isEmpty()},
        {QStringLiteral("differences"), list},
        {QStringLiteral("problems"), QJsonArray::fromStringList(problems)},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace

int runDiff(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("diff"), DiffHelp);
    options.option("json", false).option("key-file", true);
    if (!options.parse(args, out, err))
        return options.status();
    if (options.operands().size() != 2)
        return options.usageError(err, QStringLiteral("diff takes two packages"));
    ToolKeyProvider key;
    QString error;
    if (options.isSet("key-file") && !key.loadFile(options.value("key-file"), error)) {
        err << "vex-pkg-tool: " << error << '\n';
        return Trouble;
    }
    const QString before = options.operands().at(0);
    const QString after = options.operands().at(1);
    PackageSnapshot a(key);
    PackageSnapshot b(key);
    const bool readable = a.read(before) & b.read(after); // both, for every problem at once
    const QStringList problems = a.problems() + b.problems();
    // A half-read package would show its unread entries as added or removed, so nothing is
    // compared unless both reads succeed.
    const QList<EntryDifference> differences = readable ? PackageDiff::compare(a, b) : QList<EntryDifference>();
    if (options.isSet("json")) {
        out << QString::fromUtf8(document(before, after, differences, problems));
    } else {
        writeText(differences, out);
        // The listing is flushed before the problems are written, so the two streams keep this
        // order on a shared terminal.
        out.flush();
        for (const QString &problem : problems)
            err << "vex-pkg-tool: " << problem << '\n';
    }
    // This test must come first: after a failed read the list of differences is empty, which the
    // next line would report as Same.
    if (!problems.isEmpty())
        return Trouble;
    return differences.isEmpty() ? Same : Different;
}
