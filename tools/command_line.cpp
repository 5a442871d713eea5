#include "tools/command_line.h"

#include "core/constants.h"
#include "tools/build_clock.h"
#include "tools/manifest_plan.h"
#include "tools/manifest_reader.h"
#include "package/keyring.h"
#include "tools/package_builder.h"
#include "tools/json_report.h"
#include "tools/package_inventory.h"
#include "tools/package_lister.h"
#include "tools/package_verifier.h"
#include "tools/sign_command.h"
#include "tools/signing_identity.h"
#include "tools/progress_line.h"
#include "tools/progress_watch.h"
#include "tools/handover.h"
#include "tools/plan_command.h"
#include "tools/try_command.h"
#include "tools/tool_key_provider.h"

#include <QDir>
#include <QFile>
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
    "  build MANIFEST.xml -o OUT.pkg [--volume-size BYTES] [--key-file FILE] [--quiet]\n"
    "        [--sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]]\n"
    "  sign PKG --sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem] [-o OUT.pkg]\n"
    "  list PKG [--json] [--key-file FILE]\n"
    "  verify PKG [--json] [--key-file FILE] [--keyring CA.pem] [--quiet]\n"
    "  watch [SOCKET] [--timeout SECONDS] [--json]\n"
    "  handover PKG -o FILE [--log-name NAME] [--flags N]\n"
    "  plan PKG --device DIR [--json] [--key-file FILE]\n"
    "  try PKG [--device DIR] [--keep]\n"
    "\n"
    "\"vex-pkg-tool <command> --help\" describes a command;\n"
    "\"vex-pkg-tool --version\" shows the version.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const char BuildHelp[] =
    "Usage: vex-pkg-tool build MANIFEST.xml -o OUT.pkg [--volume-size BYTES] [--key-file FILE] [--quiet]\n"
    "                          [--sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]]\n"
    "\n"
    "Writes the package that MANIFEST.xml describes (see docs/manifest.md).\n"
    "Paths in the manifest are relative to the manifest's directory. A manifest\n"
    "that the installer would refuse or partly skip is refused, every reason\n"
    "on one line; what it only ignores is shown as a warning. The package\n"
    "carries an integrity chunk (its length and SHA-256, see docs/integrity.md),\n"
    "signed when a signing key and certificate are given.\n"
    "\n"
    "With SOURCE_DATE_EPOCH set, two builds of one manifest and its sources\n"
    "are byte-identical: the header's creation time defaults to that moment,\n"
    "later source times are clamped to it, times are written in UTC, and cipher\n"
    "vectors are derived from the key and the content (docs/manifest.md).\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT.pkg     the package; its name ends in a three-letter extension\n"
    "  --volume-size BYTES      split into OUT.pkg.001, OUT.pkg.002, ... of BYTES each\n"
    "                           (a number, optionally followed by K, M or G: KiB, MiB, GiB;\n"
    "                           at least 64K)\n"
    "  --key-file FILE          payload key: 8 raw bytes or 16 hex digits\n"
    "                           (default: the key this tool was built with)\n"
    "  --sign-key KEY.pem       private key to sign with (needs --sign-cert)\n"
    "  --sign-cert CERT.pem     its certificate\n"
    "  --sign-chain CHAIN.pem   intermediate certificates between it and the keyring\n"
    "  --no-integrity           no integrity chunk (a package as older tools made it)\n"
    "  -q, --quiet              no progress line (it is shown only on a terminal)\n"
    "  -h, --help               this text\n";

const char SignHelp[] =
    "Usage: vex-pkg-tool sign PKG --sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]\n"
    "                         [-o OUT.pkg] [--volume-size BYTES]\n"
    "\n"
    "Signs PKG (one file, or the first volume \"name.pkg.001\" of a split package),\n"
    "or replaces its signature. The package is rewritten, volumes included; a\n"
    "package whose SHA-256 no longer matches its integrity chunk is refused.\n"
    "\n"
    "Options:\n"
    "  --sign-key KEY.pem       private key (PEM)\n"
    "  --sign-cert CERT.pem     its certificate (PEM)\n"
    "  --sign-chain CHAIN.pem   intermediate certificates between it and the keyring\n"
    "  -o, --output OUT.pkg     write here instead of replacing PKG\n"
    "  --volume-size BYTES      volume size of the output, at least 64K (default: as PKG)\n"
    "  -h, --help               this text\n";

const char ListHelp[] =
    "Usage: vex-pkg-tool list PKG [--json] [--key-file FILE]\n"
    "\n"
    "Shows the volumes, the header and one row per chunk of PKG (one file, or\n"
    "the first volume \"name.pkg.001\" of a split package). Exit status 1 when\n"
    "the package is damaged (cut, or not framed as a package).\n"
    "\n"
    "Options:\n"
    "  --json            one JSON document instead (docs/json.md), with the\n"
    "                    SHA-256 of the package, its volumes and every entry\n"
    "  --key-file FILE   payload key for the entries' SHA-256: 8 raw bytes or\n"
    "                    16 hex digits (default: the key this tool was built with)\n"
    "  -h, --help        this text\n";

const char VerifyHelp[] =
    "Usage: vex-pkg-tool verify PKG [--json] [--key-file FILE] [--keyring CA.pem] [--quiet]\n"
    "\n"
    "Checks PKG as the installer reads it, without installing anything: the\n"
    "integrity chunk (length, SHA-256, signer), the header and its library\n"
    "version, the framing of every chunk, every digest, and what the installer\n"
    "is certain to refuse or skip (scripts the package type needs, conditions\n"
    "without their script, link targets, destinations). Prints one line per\n"
    "problem and warning on standard error, with the chunk's offset, and the\n"
    "integrity checks passed and the verdict on standard output. Exit status 0\n"
    "when the installer will accept the package, 1 otherwise.\n"
    "\n"
    "Options:\n"
    "  --json            the findings and the package as one JSON document on\n"
    "                    standard output (docs/json.md); nothing on standard error\n"
    "  --key-file FILE   payload key: 8 raw bytes or 16 hex digits\n"
    "                    (default: the key this tool was built with)\n"
    "  --keyring CA.pem  check as a device with this keyring: the package must\n"
    "                    be signed by a certificate it trusts\n"
    "  -q, --quiet       no progress line (it is shown only on a terminal)\n"
    "  -h, --help        this text\n";

enum Status { Success = 0, Failure = 1, Usage = 2 };

// Smaller volumes only multiply files: a medium that needs them does not exist.
constexpr qint64 MinimumVolumeSize = 65536;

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
        else if (arg == QLatin1String("-q"))
            arg = QStringLiteral("--quiet");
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
        for (const QString &line : message.split(QLatin1Char('\n')))
            err << Program << ": " << line << '\n';
        err.flush();
        return Failure;
    }
    void warn(const QString &message) { err << Program << ": warning: " << message << '\n'; }
    bool loadKey(const Parsed &parsed, ToolKeyProvider &key, QString &error)
    {
        return !parsed.options.contains(QStringLiteral("--key-file"))
            || key.loadFile(parsed.options.value(QStringLiteral("--key-file")), error);
    }

    static bool hasSigningPair(const Parsed &parsed)
    {
        return !parsed.options.value(QStringLiteral("--sign-key")).isEmpty()
            && !parsed.options.value(QStringLiteral("--sign-cert")).isEmpty();
    }
    static bool loadIdentity(const Parsed &parsed, SigningIdentity &identity, QString &error)
    {
        return identity.load(parsed.options.value(QStringLiteral("--sign-key")),
                             parsed.options.value(QStringLiteral("--sign-cert")),
                             parsed.options.value(QStringLiteral("--sign-chain")), error);
    }

    int build(const QStringList &args);
    int sign(const QStringList &args);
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
    if (command == QLatin1String("--version")) {
        out << Program << ' ' << AppVersion << " (package library " << PkgLibVersion() << ")\n";
        return Success;
    }
    if (command == QLatin1String("build"))
        return build(rest);
    if (command == QLatin1String("sign"))
        return sign(rest);
    if (command == QLatin1String("list"))
        return list(rest);
    if (command == QLatin1String("verify"))
        return verify(rest);
    if (command == QLatin1String("watch"))
        return runWatchCommand(rest, out, err);
    if (command == QLatin1String("handover"))
        return runHandoverCommand(rest, out, err);
    if (command == QLatin1String("plan"))
        return runPlanCommand(rest, out, err);
    if (command == QLatin1String("try"))
        return runTryCommand(rest, out, err);
    return usage(QStringLiteral("unknown command '%1'").arg(command), MainHelp);
}

int Tool::build(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--output"), true}, {QStringLiteral("--volume-size"), true},
                      {QStringLiteral("--key-file"), true}, {QStringLiteral("--sign-key"), true},
                      {QStringLiteral("--sign-cert"), true}, {QStringLiteral("--sign-chain"), true},
                      {QStringLiteral("--no-integrity"), false}, {QStringLiteral("--quiet"), false}},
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
    const QString volumeText = parsed.options.value(QStringLiteral("--volume-size"));
    if (parsed.options.contains(QStringLiteral("--volume-size")) && !parseSize(volumeText, volumeSize))
        return usage(QStringLiteral("--volume-size needs a positive number of bytes, not '%1'").arg(volumeText), BuildHelp);
    if (volumeSize > 0 && volumeSize < MinimumVolumeSize)
        return usage(QStringLiteral("--volume-size %1 is below the minimum of 64K").arg(volumeText), BuildHelp);

    const bool signing = parsed.options.contains(QStringLiteral("--sign-key"))
        || parsed.options.contains(QStringLiteral("--sign-cert")) || parsed.options.contains(QStringLiteral("--sign-chain"));
    const bool integrity = !parsed.options.contains(QStringLiteral("--no-integrity"));
    if (signing && !integrity)
        return usage(QStringLiteral("--no-integrity leaves no room for a signature"), BuildHelp);
    if (signing && !hasSigningPair(parsed))
        return usage(QStringLiteral("signing needs both --sign-key and --sign-cert"), BuildHelp);

    ToolKeyProvider key;
    if (!loadKey(parsed, key, error))
        return failure(error);
    SigningIdentity identity;
    if (signing && !loadIdentity(parsed, identity, error))
        return failure(error);
    if (signing && !identity.deviceRefusal().isEmpty())
        warn(identity.deviceRefusal());
    BuildClock clock;
    if (!BuildClock::fromEnvironment(clock, error))
        return failure(error);
    if (signing && clock.isReproducible() && !identity.signsDeterministically())
        warn(QStringLiteral("SOURCE_DATE_EPOCH: this key's signatures differ on every build (only RSA keys sign "
                            "the same record the same way), so signed packages will differ"));
    Manifest manifest;
    if (!ManifestReader::read(parsed.positional.first(), manifest, error, clock))
        return failure(error);
    QStringList refused;
    QStringList ignored;
    ManifestPlan::check(manifest, refused, ignored);
    for (const QString &warning : ignored)
        warn(warning);
    if (!refused.isEmpty())
        return failure(refused.join(QLatin1Char('\n')));

    const QString output = parsed.options.value(QStringLiteral("--output"));
    const QString outputDir = QFileInfo(output).absolutePath();
    if (!QFileInfo(outputDir).isDir() && !QDir().mkpath(outputDir))
        return failure(outputDir + QStringLiteral(": cannot create the output directory"));
    PackageBuilder builder(key, clock);
    builder.setIntegrity(integrity, signing ? &identity : nullptr);
    err.flush(); // the warnings before the progress line
    ProgressLine progress(QStringLiteral("building ") + output, PackageBuilder::sourceBytes(manifest),
                          ProgressLine::wanted(parsed.options.contains(QStringLiteral("--quiet"))));
    builder.setProgress([&progress](qint64 n) { progress.add(n); });
    const bool built = builder.build(manifest, output, volumeSize);
    progress.finish();
    if (!built)
        return failure(builder.errorString());
    for (const QString &volume : builder.volumes())
        out << "wrote " << volume << " (" << QFileInfo(volume).size() << " bytes)\n";
    return Success;
}

int Tool::sign(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--output"), true}, {QStringLiteral("--volume-size"), true},
                      {QStringLiteral("--sign-key"), true}, {QStringLiteral("--sign-cert"), true},
                      {QStringLiteral("--sign-chain"), true}},
               parsed, error))
        return usage(error, SignHelp);
    if (parsed.help) {
        out << SignHelp;
        return Success;
    }
    if (parsed.positional.size() != 1)
        return usage(QStringLiteral("sign takes one package"), SignHelp);
    if (!hasSigningPair(parsed))
        return usage(QStringLiteral("sign needs --sign-key and --sign-cert"), SignHelp);
    SignRequest request;
    request.input = parsed.positional.first();
    request.output = parsed.options.value(QStringLiteral("--output"));
    request.keyPath = parsed.options.value(QStringLiteral("--sign-key"));
    request.certPath = parsed.options.value(QStringLiteral("--sign-cert"));
    request.chainPath = parsed.options.value(QStringLiteral("--sign-chain"));
    if (parsed.options.contains(QStringLiteral("--volume-size"))
        && !parseSize(parsed.options.value(QStringLiteral("--volume-size")), request.volumeSize))
        return usage(QStringLiteral("--volume-size needs a positive number of bytes, not '%1'")
                         .arg(parsed.options.value(QStringLiteral("--volume-size"))),
                     SignHelp);
    if (request.volumeSize > 0 && request.volumeSize < MinimumVolumeSize)
        return usage(QStringLiteral("--volume-size %1 is below the minimum of 64K")
                         .arg(parsed.options.value(QStringLiteral("--volume-size"))),
                     SignHelp);
    QStringList written;
    QStringList warnings;
    const bool sealed = signPackage(request, written, warnings, error);
    for (const QString &warning : warnings)
        warn(warning);
    if (!sealed)
        return failure(error);
    for (const QString &volume : written)
        out << "wrote " << volume << " (" << QFileInfo(volume).size() << " bytes)\n";
    return Success;
}

int Tool::list(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--json"), false}, {QStringLiteral("--key-file"), true}}, parsed, error))
        return usage(error, ListHelp);
    if (parsed.help) {
        out << ListHelp;
        return Success;
    }
    if (parsed.positional.size() != 1)
        return usage(QStringLiteral("list takes one package"), ListHelp);
    ToolKeyProvider key;
    if (!loadKey(parsed, key, error))
        return failure(error);
    const QString path = parsed.positional.first();
    PackageInventory inventory;
    if (!inventory.read(path))
        return failure(inventory.error);
    if (parsed.options.contains(QStringLiteral("--json"))) {
        // The entries' SHA-256 come from decoding them as verify does.
        PackageVerifier verifier(key);
        verifier.setContentSha256(true);
        (void)verifier.verify(path, inventory);
        out << QString::fromUtf8(JsonReport::list(inventory, verifier));
    } else {
        out << PackageLister::text(inventory);
    }
    const QStringList damage = inventory.damage();
    if (!damage.isEmpty()) {
        out.flush();
        return failure(path + QStringLiteral(": damaged: ")
                       + damage.join(QLatin1Char('\n') + path + QStringLiteral(": damaged: ")));
    }
    return Success;
}

int Tool::verify(const QStringList &args)
{
    Parsed parsed;
    QString error;
    if (!parse(args, {{QStringLiteral("--key-file"), true}, {QStringLiteral("--keyring"), true},
                      {QStringLiteral("--json"), false}, {QStringLiteral("--quiet"), false}},
               parsed, error))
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
    Keyring keyring;
    const bool withKeyring = parsed.options.contains(QStringLiteral("--keyring"));
    if (withKeyring && !keyring.load(parsed.options.value(QStringLiteral("--keyring")), error))
        return failure(error);
    const QString path = parsed.positional.first();
    const bool json = parsed.options.contains(QStringLiteral("--json"));
    PackageInventory inventory;
    const bool readable = inventory.read(path);
    if (!readable && json)
        return failure(inventory.error);
    PackageVerifier verifier(key);
    verifier.setKeyring(withKeyring ? &keyring : nullptr);
    verifier.setContentSha256(json);
    ProgressLine progress(QStringLiteral("verifying ") + path, PackageVerifier::bytesToRead(inventory),
                          ProgressLine::wanted(parsed.options.contains(QStringLiteral("--quiet"))));
    verifier.setProgress([&progress](qint64 n) { progress.add(n); });
    // An unreadable package gets the verifier's own one finding.
    const bool ok = readable ? verifier.verify(path, inventory) : verifier.verify(path);
    progress.finish();
    if (json) {
        out << QString::fromUtf8(JsonReport::verify(inventory, verifier, ok));
        return ok ? Success : Failure;
    }
    for (const PackageVerifier::Finding &f : verifier.findings())
        err << (f.error ? "" : "warning: ") << f.line << '\n';
    err.flush();
    for (const QString &line : verifier.integrity())
        out << "integrity: " << line << '\n';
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
