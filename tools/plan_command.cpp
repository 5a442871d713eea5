/*
 * Runs the plan command in one pass: parse the arguments, load the payload key, let DevicePlan
 * work out what an install would do, then print that as text or as a JSON document. The judging is
 * left to DevicePlan; the two printing functions lay out what it reports, and the exit status
 * follows its installs() verdict in both forms. A key or plan that fails is reported on err before
 * any of the plan is written to out.
 */
#include "tools/plan_command.h"

#include "tools/option_parser.h"

#include "tools/device_plan.h"
#include "tools/tool_key_provider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

// Shares OptionParser's values so that runPlanCommand can return a parser status or a verdict
// alike. Here Failure is kept for a finished plan that says no; a key that does not load or a plan
// that cannot be made gives Usage.
enum Status { Success = OptionParser::Success, Failure = OptionParser::Failure, Usage = OptionParser::Usage };

const char PlanHelp[] =
    "Usage: vex-pkg-tool plan PKG --device DIR [--json] [--key-file FILE]\n"
    "\n"
    "Shows what installing PKG would do to DIR, a device tree in the layout of\n"
    "the instrument's /emmc (the sandbox's VEX_EMMC_ROOT), and writes nothing\n"
    "there. It applies the installer's own rules: every entry is created,\n"
    "replaced or unchanged (contents compared by MD5); each partition's free\n"
    "space (as df reports it for DIR's partition directory) against the\n"
    "installer's own figure; destinations whose directory neither DIR nor the\n"
    "package has; link targets that are missing; the system files replaced;\n"
    "the device's keyring (DIR/service/keyring.pem). Scripts are not run: an\n"
    "entry that depends on a condition script is shown as conditional and\n"
    "judged as if the script said yes, and the space as the most any outcome\n"
    "of the condition scripts needs.\n"
    "\n"
    "Exit status: 0 when the installer would install PKG on DIR, 1 when it\n"
    "would not, 2 for a usage error or a plan that cannot be made.\n"
    "\n"
    "Options:\n"
    "  --device DIR      the device tree (required)\n"
    "  --json            one JSON document instead (docs/json.md)\n"
    "  --key-file FILE   payload key: 8 raw bytes or 16 hex digits\n"
    "                    (default: the key this tool was built with)\n"
    "  -h, --help        this text\n";

const char *actionName(DevicePlan::Entry::Action action)
{
    switch (action) {
    case DevicePlan::Entry::Create:
        return "create";
    case DevicePlan::Entry::Replace:
        return "replace";
    case DevicePlan::Entry::Unchanged:
        return "unchanged";
    case DevicePlan::Entry::Skipped:
        break;
    }
    return "skip";
}

void printText(const DevicePlan &plan, const QString &package, const QString &device, QTextStream &out)
{
    out << "plan: " << package << " on " << device << " (package type " << plan.packageType() << ")\n";
    // Indexed by Entry::Action, so its four values have to run from 0 to 3; a new action needs a
    // larger array.
    int counts[4] = {};
    int conditional = 0;
    int failing = 0;
    for (const DevicePlan::Entry &e : plan.entries()) {
        // A failing entry is left out of the action counts, so those four and failing add up to
        // the number of entries, while conditional overlaps them. A conditional create, a replace
        // and a create with a problem give 1 created, 1 replaced, 1 failing and 1 conditional.
        if (e.problem.isEmpty())
            ++counts[e.action];
        else
            ++failing;
        conditional += e.condition >= 0 ? 1 : 0;
        // Negative widths pad on the right; 9 is the length of "unchanged", the longest word here.
        // The path is filled in last because a later arg() would replace a %1 or the like inside
        // it.
        out << QStringLiteral("%1 %2 %3").arg(QLatin1String(e.problem.isEmpty() ? actionName(e.action) : "FAILS"), -9)
                   .arg(e.kind, -12)
                   .arg(e.path);
        if (e.condition >= 0)
            out << "  [if condition " << e.condition << ']';
        // A problem hides the note in the text form; the JSON form carries both.
        if (!e.problem.isEmpty())
            out << ": " << e.problem;
        else if (!e.note.isEmpty())
            out << ": " << e.note;
        out << '\n';
    }
    out << counts[DevicePlan::Entry::Create] << " created, " << counts[DevicePlan::Entry::Replace] << " replaced, "
        << counts[DevicePlan::Entry::Unchanged] << " unchanged, " << counts[DevicePlan::Entry::Skipped] << " skipped, "
        << failing << " failing; " << conditional << " conditional\n";
    bool header = false;
    for (const DevicePlan::Partition &p : plan.partitions()) {
        if (p.required <= 0)
            continue;
        // Printed with the first partition that needs space, so a plan that needs none shows no
        // heading.
        if (!header)
            out << "free space (the installer needs 10 % more than it writes):\n";
        header = true;
        out << "  " << p.name << ": required " << p.required << " bytes, needs " << p.needed << " free, ";
        if (p.available < 0)
            out << "the device has no such directory";
        else
            out << "has " << p.available;
        out << (p.fits ? ": fits\n" : ": DOES NOT FIT\n");
    }
    for (const QString &note : plan.notes())
        out << "note: " << note << '\n';
    for (const QString &problem : plan.problems())
        out << "problem: " << problem << '\n';
    out << (plan.installs() ? "verdict: the installer would install it\n"
                            : "verdict: the installer would NOT install it\n");
}

// Unlike the text, this keeps the planned action of a failing entry, which its problem key marks,
// and lists partitions that need no space. Optional keys are left out when there is nothing to
// give, so readers must test for them.
QByteArray json(const DevicePlan &plan, const QString &package, const QString &device)
{
    QJsonArray entries;
    for (const DevicePlan::Entry &e : plan.entries()) {
        QJsonObject o{{QStringLiteral("kind"), e.kind}, {QStringLiteral("path"), e.path},
                      {QStringLiteral("action"), QLatin1String(actionName(e.action))}};
        // 0 is a valid condition; a negative value means there is none.
        if (e.condition >= 0)
            o.insert(QStringLiteral("condition"), e.condition);
        if (!e.problem.isEmpty())
            o.insert(QStringLiteral("problem"), e.problem);
        if (!e.note.isEmpty())
            o.insert(QStringLiteral("note"), e.note);
        entries.append(o);
    }
    QJsonArray partitions;
    for (const DevicePlan::Partition &p : plan.partitions()) {
        QJsonObject o{{QStringLiteral("name"), p.name}, {QStringLiteral("required"), p.required}};
        if (p.required > 0) {
            o.insert(QStringLiteral("needed"), p.needed);
            // A negative figure stands for a missing directory and becomes null, so that it cannot
            // be read as a size.
            o.insert(QStringLiteral("available"), p.available < 0 ? QJsonValue() : QJsonValue(p.available));
            o.insert(QStringLiteral("fits"), p.fits);
        }
        partitions.append(o);
    }
    const QJsonObject document{{QStringLiteral("package"), package},
                               {QStringLiteral("device"), device},
                               {QStringLiteral("packageType"), plan.packageType()},
                               {QStringLiteral("installs"), plan.installs()},
                               {QStringLiteral("entries"), entries},
                               {QStringLiteral("partitions"), partitions},
                               {QStringLiteral("problems"), QJsonArray::fromStringList(plan.problems())},
                               {QStringLiteral("notes"), QJsonArray::fromStringList(plan.notes())}};
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace

int runPlanCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("plan"), PlanHelp);
    options.option("device", true).option("json", false).option("key-file", true);
    if (!options.parse(arguments, out, err))
        return options.status();
    const QStringList positional = options.operands();
    if (positional.size() != 1)
        return options.usageError(err, QStringLiteral("plan takes one package"));
    const QString device = options.value("device");
    if (device.isEmpty())
        return options.usageError(err, QStringLiteral("plan needs --device DIR"));
    const QString keyFile = options.value("key-file");
    const bool asJson = options.isSet("json");

    ToolKeyProvider key;
    QString error;
    // Without a key file the provider keeps its default. The key is settled before the plan is
    // made with it.
    if (!keyFile.isEmpty() && !key.loadFile(keyFile, error)) {
        err << "vex-pkg-tool: " << error << '\n';
        return Usage;
    }
    DevicePlan plan(key);
    if (!plan.make(positional.first(), device)) {
        err << "vex-pkg-tool: " << plan.error() << '\n';
        return Usage;
    }
    // toJson returns UTF-8 bytes; as a QString they go out in the encoding the stream uses. The
    // indented form ends with its own newline.
    if (asJson)
        out << QString::fromUtf8(json(plan, positional.first(), device));
    else
        printText(plan, positional.first(), device, out);
    return plan.installs() ? Success : Failure;
}
