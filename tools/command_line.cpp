#include "tools/command_line.h"

#include "tools/manifest_reader.h"
#include "tools/package_builder.h"
#include "tools/package_inventory.h"
#include "tools/package_lister.h"
#include "tools/package_verifier.h"
#include "tools/tool_key_provider.h"

#include <QFileInfo>
#include <QMap>
#include <QTextStream>

#include <limits>

namespace {

const char Program[] = "vex-pkg-tool";

const char MainHelp[] =
    "Usage: vex-pkg-tool <command> [options]\n"
    "\n"
    "Makes, inspects and checks system-update packages for vex-pkg-install.\n"
    "\n"
    "Commands:\n"
    "  build MANIFEST.xml -o OUT.pkg [--volume-size BYTES] [--key-file FILE]\n"
    "  list PKG [--json]\n"
    "  verify PKG [--key-file FILE]\n"
    "\n"
    "\"vex-pkg-tool <command> --help\" describes a command.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const char BuildHelp[] =
    "Usage: vex-pkg-tool build MANIFEST.xml -o OUT.pkg [--volume-size BYTES] [--key-file FILE]\n"
    "\n"
    "Writes the package that MANIFEST.xml describes (see docs/manifest.md).\n"
    "Paths in the manifest are relative to the manifest's directory.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT.pkg     the package; its name ends in a three-letter extension\n"
    "  --volume-size BYTES      split into OUT.pkg.001, OUT.pkg.002, ... of BYTES each\n"
    "                           (a number, optionally followed by K, M or G: KiB, MiB, GiB)\n"
    "  --key-file FILE          payload key: 8 raw bytes or 16 hex digits\n"
    "                           (default: the key this tool was built with)\n"
    "  -h, --help               this text\n";

const char ListHelp[] =
    "Usage: vex-pkg-tool list PKG [--json]\n"
    "\n"
    "Shows the volumes, the header and one row per chunk of PKG (one file, or\n"
    "the first volume \"name.pkg.001\" of a split package).\n"
    "\n"
    "Options:\n"
    "  --json       the same as one JSON document\n"
    "  -h, --help   this text\n";

const char VerifyHelp[] =
    "Usage: vex-pkg-tool verify PKG [--key-file FILE]\n"
    "\n"
    "Checks PKG as the installer reads it, without installing anything: the\n"
    "header and its library version, the framing of every chunk and every\n"
    "digest. Prints one line per problem with the chunk's offset. Exit status\n"
    "0 when the installer would accept every chunk, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --key-file FILE   payload key: 8 raw bytes or 16 hex digits\n"
    "                    (default: the key this tool was built with)\n"
    "  -h, --help        this text\n";

enum Status { Success = 0, Failure = 1, Usage = 2 };

struct Parsed {
    QStringList positional;
    QMap<QString, QString> options;
    bool help = false;
};

// Options of one command: name -> takes a value. "-o" is "--output".
bool parse(const QStringList &args, const QMap<QString, bool> &known, Parsed &parsed, QString &error)
{
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            parsed.help = true;
            continue;
        }
        if (arg == QLatin1String("-o"))
            arg = QStringLiteral("--output");
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            parsed.positional << arg;
            continue;
        }
        QString value;
        const int equals = arg.indexOf(QLatin1Char('='));
        const bool inlineValue = equals > 0;
        const QString name = inlineValue ? arg.left(equals) : arg;
        if (!known.contains(name)) {
            error = QStringLiteral("unknown option '%1'").arg(name);
            return false;
        }
        if (known.value(name)) {
            if (inlineValue) {
                value = arg.mid(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args.at(++i);
            } else {
                error = QStringLiteral("option '%1' needs a value").arg(name);
                return false;
            }
        } else if (inlineValue) {
            error = QStringLiteral("option '%1' takes no value").arg(name);
            return false;
        }
        parsed.options.insert(name, value);
    }
    return true;
}

bool parseSize(const QString &text, qint64 &bytes)
{
    static const QMap<QChar, qint64> units{{QLatin1Char('K'), 1024}, {QLatin1Char('M'), 1048576},
                                           {QLatin1Char('G'), 1073741824}};
    QString digits = text.trimmed();
    qint64 unit = 1;
    if (!digits.isEmpty() && units.contains(digits.back().toUpper())) {
        unit = units.value(digits.back().toUpper());
        digits.chop(1);
    }
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    if (!ok || n <= 0 || n > std::numeric_limits<qint64>::max() / unit)
        return false;
    bytes = n * unit;
    return true;
}

class Tool
{
public:
    Tool(QTextStream &out, QTextStream &err) : out(out), err(err) {}

    int run(const QStringList &arguments);

private:
    int usage(const QString &message, const char *help)
    {
        err << Program << ": " << message << "\n\n" << help;
        err.flush();
        return Usage;
    }
    int failure(const QString &message)
    {
        err << Program << ": " << message << '\n';
        err.flush();
        return Failure;
    }
    bool loadKey(const Parsed &parsed, ToolKeyProvider &key, QString &error)
    {
        return !parsed.options.contains(QStringLiteral("--key-file"))
            || key.loadFile(parsed.options.value(QStringLiteral("--key-file")), error);
    }

    int build(const QStringList &args);
    int list(const QStringList &args);
    int verify(const QStringList &args);

    QTextStream &out;
    QTextStream &err;
};

int Tool::run(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return usage(QStringLiteral("no command given"), MainHelp);
    const QString command = arguments.first();
    const QStringList rest = arguments.mid(1);
    if (command == QLatin1String("-h") || command == QLatin1String("--help") || command == QLatin1String("help")) {
        out << MainHelp;
        return Success;
    }
    if (command == QLatin1String("build"))
        return build(rest);
    if (command == QLatin1String("list"))
        return list(rest);
    if (command == QLatin1String("verify"))
        return verify(rest);
    return usage(QStringLiteral("unknown command '%1'").arg(command), MainHelp);
}

int Tool::build(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--output"), true}, {QStringLiteral("--volume-size"), true},
                      {QStringLiteral("--key-file"), true}},
               parsed, error))
        return usage(error, BuildHelp);
    if (parsed.help) {
        out << BuildHelp;
        return Success;
    }
    if (parsed.positional.size() != 1)
        return usage(QStringLiteral("build takes one manifest"), BuildHelp);
    if (!parsed.options.contains(QStringLiteral("--output")) || parsed.options.value(QStringLiteral("--output")).isEmpty())
        return usage(QStringLiteral("build needs -o OUT.pkg"), BuildHelp);
    qint64 volumeSize = 0;
    if (parsed.options.contains(QStringLiteral("--volume-size"))
        && !parseSize(parsed.options.value(QStringLiteral("--volume-size")), volumeSize))
        return usage(QStringLiteral("--volume-size needs a positive number of bytes, not '%1'")
                         .arg(parsed.options.value(QStringLiteral("--volume-size"))),
                     BuildHelp);

    ToolKeyProvider key;
    if (!loadKey(parsed, key, error))
        return failure(error);
    Manifest manifest;
    if (!ManifestReader::read(parsed.positional.first(), manifest, error))
        return failure(error);
    PackageBuilder builder(key);
    if (!builder.build(manifest, parsed.options.value(QStringLiteral("--output")), volumeSize))
        return failure(builder.errorString());
    for (const QString &volume : builder.volumes())
        out << "wrote " << volume << " (" << QFileInfo(volume).size() << " bytes)\n";
    return Success;
}

int Tool::list(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--json"), false}}, parsed, error))
        return usage(error, ListHelp);
    if (parsed.help) {
        out << ListHelp;
        return Success;
    }
    if (parsed.positional.size() != 1)
        return usage(QStringLiteral("list takes one package"), ListHelp);
    PackageInventory inventory;
    if (!inventory.read(parsed.positional.first()))
        return failure(inventory.error);
    if (parsed.options.contains(QStringLiteral("--json")))
        out << QString::fromUtf8(PackageLister::json(inventory));
    else
        out << PackageLister::text(inventory);
    return Success;
}

int Tool::verify(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--key-file"), true}}, parsed, error))
        return usage(error, VerifyHelp);
    if (parsed.help) {
        out << VerifyHelp;
        return Success;
    }
    if (parsed.positional.size() != 1)
        return usage(QStringLiteral("verify takes one package"), VerifyHelp);
    ToolKeyProvider key;
    if (!loadKey(parsed, key, error))
        return failure(error);
    const QString path = parsed.positional.first();
    PackageVerifier verifier(key);
    const bool ok = verifier.verify(path);
    for (const QString &warning : verifier.warnings())
        out << "warning: " << warning << '\n';
    for (const QString &problem : verifier.problems())
        out << problem << '\n';
    if (ok)
        out << path << ": OK (" << verifier.chunksChecked() << " chunks)\n";
    else
        out << path << ": " << verifier.problems().size() << " problem(s)\n";
    return ok ? Success : Failure;
}

} // namespace

int runPkgTool(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    Tool tool(out, err);
    const int status = tool.run(arguments);
    out.flush();
    err.flush();
    return status;
}
