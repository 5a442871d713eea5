/*
 * Turns the tool's arguments into one command run and an exit status. run() looks the first
 * argument up in a table and passes the rest to that row's function. The commands defined here
 * follow one pattern: parse the options, turn down wrong usage with status 2, load keys and
 * inputs, do the work through the package classes, then print. Results go to out and messages to
 * err, and the two are flushed at chosen points so that their order holds when both reach one
 * terminal.
 */
#include "tools/command_line.h"

#include "core/constants.h"
#include "tools/build_clock.h"
#include "tools/cat_command.h"
#include "tools/diff_command.h"
#include "tools/extract_command.h"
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
#include "tools/option_parser.h"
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

// Nothing ties this text to the code: a new option has to be registered in runBuild() as well, and
// the 64K minimum and the default version 2 repeat MinimumVolumeSize and runBuild()'s initial
// value.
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
    "  --integrity-version N    2 (default): a table of every block's SHA-256, checked\n"
    "                           as the installer reads; 1: one SHA-256 of the whole,\n"
    "                           for instruments whose installer knows no block table\n"
    "                           (a device with a keyring refuses version 1)\n"
    "  -q, --quiet              no progress line (it is shown only on a terminal)\n"
    "  -h, --help               this text\n";

// The default integrity version named here comes from SignRequest, whose value runSign() leaves
// alone when the option is absent. There is no --key-file, as runSign() passes no payload key on.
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
    "  --integrity-version N    2 (default) or 1, as for build\n"
    "  -h, --help               this text\n";

const char ListHelp[] =
    "Usage: vex-pkg-tool list PKG [--json] [--key-file FILE]\n"
    "\n"
    "Shows the volumes, the header and one row per chunk of PKG (one file, or\n"
    "the first volume \"name.pkg.001\" of a split package). Exit status 1 when\n"
    "the package cannot be read or is damaged (cut, or not framed as a\n"
    "package); 2 for a usage error.\n"
    "\n"
    "Options:\n"
    "  --json            one JSON document instead (docs/json.md), with the\n"
    "                    SHA-256 of the package, its volumes and every entry;\n"
    "                    also for a package that cannot be read (the reason in\n"
    "                    \"damage\")\n"
    "  --key-file FILE   payload key for the entries' SHA-256: 8 raw bytes or\n"
    "                    16 hex digits (default: the key this tool was built with)\n"
    "  -h, --help        this text\n";

// The exit statuses promised here are a contract for scripts: runVerify() gives 0 or 1 from the
// verifier's verdict, with or without --json.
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
    "when the installer will accept the package, 1 when it will not or the\n"
    "package cannot be read, 2 for a usage error.\n"
    "\n"
    "Options:\n"
    "  --json            the findings and the package as one JSON document on\n"
    "                    standard output (docs/json.md), also for a package that\n"
    "                    cannot be read; nothing on standard error\n"
    "  --key-file FILE   payload key: 8 raw bytes or 16 hex digits\n"
    "                    (default: the key this tool was built with)\n"
    "  --keyring CA.pem  check as a device with this keyring: the package must\n"
    "                    be signed by a certificate it trusts\n"
    "  -q, --quiet       no progress line (it is shown only on a terminal)\n"
    "  -h, --help        this text\n";

// The values are taken from OptionParser because the commands return its status() and these
// through the same int; separate numbers could drift apart.
enum Status { Success = OptionParser::Success, Failure = OptionParser::Failure, Usage = OptionParser::Usage };

// Smaller volumes only multiply files: a medium that needs them does not exist.
constexpr qint64 MinimumVolumeSize = 65536;

// Reads a count with an optional unit in either case: "64K" gives 64 * 1024 = 65536. A lone "K"
// fails because no digits are left, and "10KB" because B is no unit and stays among the digits. On
// failure bytes keeps its value.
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
    // Dividing the limit avoids an overflow in the multiplication below. For G the limit is
    // 8589934591, so 8589934592G is refused, although the number alone would fit.
    if (!ok || n <= 0 || n > std::numeric_limits<qint64>::max() / unit)
        return false;
    bytes = n * unit;
    return true;
}

// Each line of a message gets the program's name, so callers can join several reasons with
// newlines and pass them at once. Returning the status lets a command end with a single return
// statement.
int failure(QTextStream &err, const QString &message)
{
    for (const QString &line : message.split(QLatin1Char('\n')))
        err << Program << ": " << line << '\n';
    err.flush();
    return Failure;
}

// Does not flush, so a caller that goes on to draw a progress line has to do that first.
void warn(QTextStream &err, const QString &message) { err << Program << ": warning: " << message << '\n'; }

// Without --key-file this succeeds and leaves the key as it was constructed, which is the tool's
// default. error is set by loadFile() alone.
bool loadKey(const OptionParser &options, ToolKeyProvider &key, QString &error)
{
    return !options.isSet("key-file") || key.loadFile(options.value("key-file"), error);
}

// Looks at the values and not at isSet(), so an option given with an empty value counts as
// missing.
bool hasSigningPair(const OptionParser &options)
{
    return !options.value("sign-key").isEmpty() && !options.value("sign-cert").isEmpty();
}

// The chain is optional and its value is passed on even when it is empty. The key and certificate
// are expected to have passed hasSigningPair() already.
bool loadIdentity(const OptionParser &options, SigningIdentity &identity, QString &error)
{
    return identity.load(options.value("sign-key"), options.value("sign-cert"), options.value("sign-chain"), error);
}

// --volume-size, when given: at least the minimum.
bool volumeSizeOption(const OptionParser &options, qint64 &bytes, QString &error)
{
    const QString text = options.value("volume-size");
    // An absent option leaves bytes as the caller set it: 0 in runBuild(), SignRequest's own value
    // in runSign(). A typed 0 cannot be mistaken for that, because parseSize() refuses it.
    if (!options.isSet("volume-size"))
        return true;
    if (!parseSize(text, bytes)) {
        error = QStringLiteral("--volume-size needs a positive number of bytes, not '%1'").arg(text);
        return false;
    }
    // 63K is 64512 bytes and is refused, while 64K is exactly 65536 and passes. The message
    // repeats the text as typed, unit included.
    if (bytes < MinimumVolumeSize) {
        error = QStringLiteral("--volume-size %1 is below the minimum of 64K").arg(text);
        return false;
    }
    return true;
}

// 2 (the block table) unless "--integrity-version 1" asks for what installers
// before the block table accept.
bool integrityVersionOption(const OptionParser &options, quint32 &version, QString &error)
{
    if (!options.isSet("integrity-version"))
        return true;
    const QString text = options.value("integrity-version");
    // The exact text is compared, so "02" or "+1" is refused, and the conversion below cannot
    // fail. version is left alone when the option is absent, which is how each caller's default
    // survives.
    if (text != QLatin1String("1") && text != QLatin1String("2")) {
        error = QStringLiteral("--integrity-version is 1 or 2, not '%1'").arg(text);
        return false;
    }
    version = text.toUInt();
    return true;
}

// Usage is checked in full before a file is opened, so a contradictory command line ends with
// status 2 whatever the state of its files. From the key onwards, failures give status 1.
int runBuild(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("build"), BuildHelp);
    options.option("output", true, 'o').option("volume-size", true).option("key-file", true);
    options.option("sign-key", true).option("sign-cert", true).option("sign-chain", true);
    options.option("no-integrity", false).option("integrity-version", true).option("quiet", false, 'q');
    if (!options.parse(args, out, err))
        return options.status();
    QString error;
    if (options.operands().size() != 1)
        return options.usageError(err, QStringLiteral("build takes one manifest"));
    if (options.value("output").isEmpty())
        return options.usageError(err, QStringLiteral("build needs -o OUT.pkg"));
    qint64 volumeSize = 0;
    if (!volumeSizeOption(options, volumeSize, error))
        return options.usageError(err, error);

    // Any one of the three options counts as a wish to sign. A lone --sign-chain thus ends in a
    // usage error below instead of quietly producing an unsigned package.
    const bool signing = options.isSet("sign-key") || options.isSet("sign-cert") || options.isSet("sign-chain");
    const bool integrity = !options.isSet("no-integrity");
    quint32 integrityVersion = 2;
    if (!integrityVersionOption(options, integrityVersion, error))
        return options.usageError(err, error);
    // isSet() is asked here because integrityVersion is 2 both by default and on request, so the
    // number cannot show whether the option was given.
    if (options.isSet("integrity-version") && !integrity)
        return options.usageError(err, QStringLiteral("--no-integrity and --integrity-version exclude each other"));
    if (signing && !integrity)
        return options.usageError(err, QStringLiteral("--no-integrity leaves no room for a signature"));
    if (signing && !hasSigningPair(options))
        return options.usageError(err, QStringLiteral("signing needs both --sign-key and --sign-cert"));

    ToolKeyProvider key;
    if (!loadKey(options, key, error))
        return failure(err, error);
    SigningIdentity identity;
    if (signing && !loadIdentity(options, identity, error))
        return failure(err, error);
    // A certificate that devices would refuse is still used: this warns and the build goes on.
    if (signing && !identity.deviceRefusal().isEmpty())
        warn(err, identity.deviceRefusal());
    BuildClock clock;
    // The clock has to be ready before the manifest is read, since ManifestReader takes it, and
    // the builder is given the same one.
    if (!BuildClock::fromEnvironment(clock, error))
        return failure(err, error);
    if (signing && clock.isReproducible() && !identity.signsDeterministically())
        warn(err, QStringLiteral("SOURCE_DATE_EPOCH: this key's signatures differ on every build (only RSA keys sign "
                                 "the same record the same way), so signed packages will differ"));
    Manifest manifest;
    if (!ManifestReader::read(options.operands().first(), manifest, error, clock))
        return failure(err, error);
    QStringList refused;
    QStringList ignored;
    // Sorts the findings into two lists. Warnings are printed first, so they are seen even when
    // the manifest is refused, and all refusals go out together, one to a line.
    ManifestPlan::check(manifest, refused, ignored);
    for (const QString &warning : ignored)
        warn(err, warning);
    if (!refused.isEmpty())
        return failure(err, refused.join(QLatin1Char('\n')));

    const QString output = options.value("output");
    const QString outputDir = QFileInfo(output).absolutePath();
    // Comes after the manifest checks, so a refused manifest leaves no new directory behind. For a
    // bare "OUT.pkg" the absolute path is the current directory, which already exists.
    if (!QFileInfo(outputDir).isDir() && !QDir().mkpath(outputDir))
        return failure(err, outputDir + QStringLiteral(": cannot create the output directory"));
    PackageBuilder builder(key, clock);
    // The builder gets a pointer to identity, so identity has to outlive build(). A null pointer
    // stands for an unsigned package.
    builder.setIntegrity(integrity, signing ? &identity : nullptr, integrityVersion);
    err.flush(); // the warnings before the progress line
    ProgressLine progress(QStringLiteral("building ") + output, PackageBuilder::sourceBytes(manifest),
                          ProgressLine::wanted(options.isSet("quiet")));
    // The callback holds progress by reference and adds the bytes reported to it, so progress must
    // live until build() returns.
    builder.setProgress([&progress](qint64 n) { progress.add(n); });
    const bool built = builder.build(manifest, output, volumeSize);
    // Ends the line on success and failure alike, before an error or the "wrote" lines are
    // printed.
    progress.finish();
    if (!built)
        return failure(err, builder.errorString());
    for (const QString &volume : builder.volumes())
        out << "wrote " << volume << " (" << QFileInfo(volume).size() << " bytes)\n";
    return Success;
}

// Checks the command line and fills a SignRequest; the work is done by signPackage(). Unlike
// runBuild() it passes the key and certificate as paths and does not load them itself, so a bad
// PEM file shows up as a failure of signPackage().
int runSign(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("sign"), SignHelp);
    options.option("output", true, 'o').option("volume-size", true).option("integrity-version", true);
    options.option("sign-key", true).option("sign-cert", true).option("sign-chain", true);
    if (!options.parse(args, out, err))
        return options.status();
    QString error;
    if (options.operands().size() != 1)
        return options.usageError(err, QStringLiteral("sign takes one package"));
    if (!hasSigningPair(options))
        return options.usageError(err, QStringLiteral("sign needs --sign-key and --sign-cert"));
    SignRequest request;
    request.input = options.operands().first();
    // Stays empty without -o, which stands for replacing the input.
    request.output = options.value("output");
    request.keyPath = options.value("sign-key");
    request.certPath = options.value("sign-cert");
    request.chainPath = options.value("sign-chain");
    if (!volumeSizeOption(options, request.volumeSize, error))
        return options.usageError(err, error);
    if (!integrityVersionOption(options, request.integrityVersion, error))
        return options.usageError(err, error);
    QStringList written;
    QStringList warnings;
    const bool sealed = signPackage(request, written, warnings, error);
    // Printed before the result is looked at, so warnings are not lost when signing fails.
    for (const QString &warning : warnings)
        warn(err, warning);
    if (!sealed)
        return failure(err, error);
    for (const QString &volume : written)
        out << "wrote " << volume << " (" << QFileInfo(volume).size() << " bytes)\n";
    return Success;
}

// Shows what could be read and then judges it: a damaged package is still listed in full, and the
// damage decides the exit status afterwards.
int runList(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("list"), ListHelp);
    options.option("json", false).option("key-file", true);
    if (!options.parse(args, out, err))
        return options.status();
    QString error;
    if (options.operands().size() != 1)
        return options.usageError(err, QStringLiteral("list takes one package"));
    ToolKeyProvider key;
    if (!loadKey(options, key, error))
        return failure(err, error);
    const QString path = options.operands().first();
    const bool json = options.isSet("json");
    PackageInventory inventory;
    if (!inventory.read(path)) {
        // With --json an unreadable package still yields a document, so a consumer has something
        // to parse. The null pointer is passed because no verifier has run. Flushing puts the
        // document ahead of the message.
        if (json)
            out << QString::fromUtf8(JsonReport::unreadable(path, inventory.error, nullptr));
        out.flush();
        return failure(err, inventory.error);
    }
    if (json) {
        // The entries' SHA-256 come from decoding them as verify does.
        PackageVerifier verifier(key);
        // The verifier runs here for the checksums it collects while decoding. Its verdict is
        // dropped on purpose, since the exit status of list depends on damage() and not on whether
        // an installer would accept the package.
        verifier.setContentSha256(true);
        (void)verifier.verify(path, inventory);
        out << QString::fromUtf8(JsonReport::list(inventory, verifier));
    } else {
        out << PackageLister::text(inventory);
    }
    const QStringList damage = inventory.damage();
    if (!damage.isEmpty()) {
        out.flush();
        // The path is put into the separator as well, because failure() splits at newlines.
        // Damages a and b for p.pkg become "vex-pkg-tool: p.pkg: damaged: a" and the same line
        // with b.
        return failure(err, path + QStringLiteral(": damaged: ")
                                + damage.join(QLatin1Char('\n') + path + QStringLiteral(": damaged: ")));
    }
    return Success;
}

// Does not stop at an unreadable package: it too goes through the verifier, so both output forms
// have a finding to show and the status comes from ok in each case.
int runVerify(const QStringList &args, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("verify"), VerifyHelp);
    options.option("key-file", true).option("keyring", true).option("json", false).option("quiet", false, 'q');
    if (!options.parse(args, out, err))
        return options.status();
    QString error;
    if (options.operands().size() != 1)
        return options.usageError(err, QStringLiteral("verify takes one package"));
    ToolKeyProvider key;
    if (!loadKey(options, key, error))
        return failure(err, error);
    Keyring keyring;
    const bool withKeyring = options.isSet("keyring");
    if (withKeyring && !keyring.load(options.value("keyring"), error))
        return failure(err, error);
    const QString path = options.operands().first();
    const bool json = options.isSet("json");
    PackageInventory inventory;
    const bool readable = inventory.read(path);
    PackageVerifier verifier(key);
    // A null keyring means that none was asked for. The verifier keeps a pointer, so keyring has
    // to live as long as the checks run.
    verifier.setKeyring(withKeyring ? &keyring : nullptr);
    verifier.setContentSha256(json);
    ProgressLine progress(QStringLiteral("verifying ") + path, PackageVerifier::bytesToRead(inventory),
                          ProgressLine::wanted(options.isSet("quiet")));
    verifier.setProgress([&progress](qint64 n) { progress.add(n); });
    // An unreadable package gets the verifier's own one finding.
    const bool ok = readable ? verifier.verify(path, inventory) : verifier.verify(path);
    progress.finish();
    // In this form the findings are part of the document, so the function returns before anything
    // is written to err.
    if (json) {
        out << QString::fromUtf8(readable ? JsonReport::verify(inventory, verifier, ok)
                                          : JsonReport::unreadable(path, inventory.error, &verifier));
        return ok ? Success : Failure;
    }
    for (const PackageVerifier::Finding &f : verifier.findings())
        err << (f.error ? "" : "warning: ") << f.line << '\n';
    // Puts the findings ahead of the integrity lines and the verdict when both streams end up in
    // one place.
    err.flush();
    for (const QString &line : verifier.integrity())
        out << "integrity: " << line << '\n';
    if (ok)
        out << path << ": OK (" << verifier.chunksChecked() << " chunks)\n";
    else
        out << path << ": " << verifier.problems().size() << " problem(s)\n";
    return ok ? Success : Failure;
}

// One row per command: the dispatch and the commands' lines of the tool's help.
struct Command {
    // Compared whole and with case, so neither an abbreviation nor "Build" finds the row.
    const char *name;
    const char *synopsis;
    // Gets the arguments after the command's name and returns the exit status.
    int (*run)(const QStringList &args, QTextStream &out, QTextStream &err);
};

// A new row is enough for both run() and mainHelp(), provided its function is declared above. A
// synopsis of two lines brings the indent of its second line with it, because mainHelp() indents
// the first.
const Command Commands[] = {
    {"build", "build MANIFEST.xml -o OUT.pkg [--volume-size BYTES] [--key-file FILE] [--quiet]\n"
              "        [--sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem]]",
     runBuild},
    {"sign", "sign PKG --sign-key KEY.pem --sign-cert CERT.pem [--sign-chain CHAIN.pem] [-o OUT.pkg]", runSign},
    {"list", "list PKG [--json] [--key-file FILE]", runList},
    {"verify", "verify PKG [--json] [--key-file FILE] [--keyring CA.pem] [--quiet]", runVerify},
    {"extract", "extract PKG [-C DIR] [--key-file FILE] [--keep-archives] [--json] [PATH...]", runExtract},
    {"cat", "cat PKG PATH [--key-file FILE]", runCat},
    {"diff", "diff OLD NEW [--json] [--key-file FILE]", runDiff},
    {"watch", "watch [SOCKET] [--timeout SECONDS] [--json]", runWatchCommand},
    {"handover", "handover PKG -o FILE [--log-name NAME] [--flags N]", runHandoverCommand},
    {"plan", "plan PKG --device DIR [--json] [--key-file FILE]", runPlanCommand},
    {"try", "try PKG [--device DIR] [--keep]", runTryCommand},
};

QString mainHelp()
{
    QString text = QStringLiteral("Usage: vex-pkg-tool <command> [options]\n"
                                  "\n"
                                  "Makes, inspects and checks system-update packages for vex-pkg-install.\n"
                                  "\n"
                                  "Commands:\n");
    for (const Command &c : Commands)
        text += QStringLiteral("  ") + QLatin1String(c.synopsis) + QLatin1Char('\n');
    text += QStringLiteral("\n"
                           "\"vex-pkg-tool <command> --help\" describes a command;\n"
                           "\"vex-pkg-tool --version\" shows the version.\n"
                           "Exit status: 0 success, 1 failure, 2 usage error.\n");
    return text;
}

// Help and version are tested before the table, so a row with one of those names would not be
// reached. Asking for help is a success on out, whereas giving no command is a usage error on err.
// The first argument must be the command, not the program's own name.
int run(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    if (arguments.isEmpty())
        return OptionParser::toolUsageError(err, QStringLiteral("no command given"));
    const QString command = arguments.first();
    if (command == QLatin1String("-h") || command == QLatin1String("--help") || command == QLatin1String("help")) {
        out << mainHelp();
        return Success;
    }
    if (command == QLatin1String("--version")) {
        out << Program << ' ' << AppVersion << " (package library " << PkgLibVersion() << ")\n";
        return Success;
    }
    for (const Command &c : Commands) {
        if (command == QLatin1String(c.name))
            return c.run(arguments.mid(1), out, err);
    }
    return OptionParser::toolUsageError(err, QStringLiteral("unknown command '%1'").arg(command));
}

} // namespace

int runPkgTool(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // The status is held until both streams are flushed, as several paths, such as --version or
    // the "wrote" lines of build, return with text still in the buffer.
    const int status = run(arguments, out, err);
    out.flush();
    err.flush();
    return status;
}
