// A package, as one file or (a quarter of the inputs) as numbered volumes,
// through the install phases in the order of a type 3 update, in a fresh
// device tree. Scripts are answered from their text, never run.
//
// An input that starts with "TRUST" and a mode byte installs the package
// after it through the trusted verifier (length, SHA-256, signature): an odd
// mode byte with the keyring of fuzz/pki, an even one without a keyring.
// Any other input is a package installed with no check of its bytes (the
// do-nothing verifier), so that mutations reach every phase. A package that
// the trusted verifier accepts must agree with its integrity record as this
// harness reads it, without the verifier's walk.
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_keyring.h"
#include "fuzz/fuzz_sandbox.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "package/chunk.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "package/trusted_pkg_verifier.h"
#include "package/volume_names.h"
#include "core/partition_table.h"

#include <QCryptographicHash>
#include <QDir>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr char TrustedTag[] = "TRUST";
constexpr size_t TrustedTagSize = sizeof(TrustedTag) - 1;

QString keyringFile;

enum class Check { None, Digest, Keyring };

// The check the input asks for; data and size are moved past the tag.
Check checkFor(const uint8_t *&data, size_t &size)
{
    if (size <= TrustedTagSize || std::memcmp(data, TrustedTag, TrustedTagSize) != 0)
        return Check::None;
    const bool withKeyring = (data[TrustedTagSize] & 1) != 0;
    data += TrustedTagSize + 1;
    size -= TrustedTagSize + 1;
    return withKeyring ? Check::Keyring : Check::Digest;
}

std::unique_ptr<IPkgVerifier> verifierFor(Check check)
{
    switch (check) {
    case Check::Keyring:
        return std::make_unique<TrustedPkgVerifier>(keyringFile, true);
    case Check::Digest:
        return std::make_unique<TrustedPkgVerifier>(QString(), false);
    case Check::None:
        break;
    }
    return std::make_unique<DoNothingVerifier>();
}

quint64 littleEndian(const uint8_t *bytes, int width)
{
    quint64 value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

enum class Record { None, OtherVersion, Agrees, Differs };

// The integrity chunk right after the first chunk (the header chunk), read
// from the bytes themselves: lead-in 16 bytes, chunk headers of type and
// body size, bodies filled to 4 bytes. A version 1 record agrees when the
// package is as long as it says and every byte outside the chunk hashes to
// its SHA-256.
Record recordOf(const uint8_t *data, size_t size)
{
    constexpr quint64 LeadIn = 16;
    constexpr quint64 Header = 8;
    constexpr quint64 RecordSize = 48;
    const auto filled = [](quint64 body) { return body + (4 - body % 4) % 4; };
    if (size < LeadIn + Header)
        return Record::None;
    const quint64 at = LeadIn + Header + filled(littleEndian(data + LeadIn + 4, 4));
    if (at + Header > size || littleEndian(data + at, 4) != SIGNATURE_CHUNK)
        return Record::None;
    const uint8_t *record = data + at + Header;
    if (at + Header + RecordSize > size || littleEndian(record, 4) != 1)
        return Record::OtherVersion;
    const quint64 end = at + Header + filled(littleEndian(data + at + 4, 4));
    if (littleEndian(record + 4, 8) != size || end > size)
        return Record::Differs;
    QCryptographicHash sha(QCryptographicHash::Sha256);
    sha.addData(QByteArrayView(data, qsizetype(at)));
    sha.addData(QByteArrayView(data + end, qsizetype(size - end)));
    return sha.result() == QByteArrayView(record + 12, 32) ? Record::Agrees : Record::Differs;
}

// Writes the package and returns the name the installer is given.
QString writePackage(FuzzSandbox &sandbox, const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The hash decides the layout: its two low bits choose between one file and volumes, the bits
    // above them the volume size.
    const uint64_t h = inputHash(data, size);
    // Fewer than two bytes cannot fill two volumes, so they go into a single file too.
    if ((h & 3) != 0 || size < 2) {
        const QString name = sandbox.path(QStringLiteral("update.pkg"));
        FuzzSandbox::require(FuzzSandbox::writeFile(name, bytes), "the package is written");
        return name;
    }
    // Between 2 and 64 volumes, their size chosen by the input.
    const qsizetype smallest = qsizetype(size / 64) + 1;
    // Half the size, rounded up, so that at least two volumes result. For 1000 bytes the range is
    // 16 to 500: 16 gives 63 volumes, 500 gives 2.
    const qsizetype largest = qsizetype((size + 1) / 2);
    // The + 1 makes the largest size reachable, and qMax keeps the divisor from being zero. With
    // 1000 bytes and h = 4 the size is 16 + 1 % 485 = 17.
    const qsizetype volumeSize = smallest + qsizetype((h >> 2) % quint64(qMax<qsizetype>(1, largest - smallest + 1)));
    int number = 0;
    // Numbering starts at 1 and the last volume may be shorter than the others.
    for (qsizetype at = 0; at < bytes.size(); at += volumeSize) {
        const QString name = volumeName(sandbox.path(QStringLiteral("update.pkg")), ++number);
        FuzzSandbox::require(FuzzSandbox::writeFile(name, bytes.mid(at, volumeSize)), "a volume is written");
    }
    // Must be the name volumeName() gives to number 1, since the installer is handed the first
    // volume.
    return sandbox.path(QStringLiteral("update.pkg.001"));
}

// The last line of the install logs; VEX_FUZZ_VERBOSE=1 prints them whole.
QString lastLogLine()
{
    static const bool verbose = qEnvironmentVariableIsSet("VEX_FUZZ_VERBOSE");
    QString last;
    // Files are read in name order and a later line replaces an earlier one, so the result is the
    // last non-blank line of the last file that has one. Without any such line it is empty, which
    // the caller takes as "no reason logged".
    for (const QString &name : QDir(LogDir()).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile file(LogDir() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.readAll();
        if (verbose)
            std::fprintf(stderr, "%s:\n%s\n", qPrintable(name), text.constData());
        for (const QByteArray &line : text.split('\n')) {
            if (!line.trimmed().isEmpty())
                last = QString::fromLatin1(line.trimmed());
        }
    }
    return last;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    keyringFile = FuzzSandbox::instance().keepFile(QStringLiteral("keyring.pem"), QByteArray(FuzzKeyringPem));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSandbox &sandbox = FuzzSandbox::instance();
    sandbox.begin();
    const Check check = checkFor(data, size);
    const std::unique_ptr<IPkgVerifier> verifier = verifierFor(check);
    const QString packageName = writePackage(sandbox, data, size);
    const int dateTimeMode = size > 0 ? data[size - 1] % 3 : 0;
    const QString scriptDir = ScriptDir();
    const QStringList noArguments{QString()};
    bool opened = false;
    bool ok = true;
    {
        Pkg pkg(true, nullptr);
        const auto sysFile = [&pkg](const QString &directory, int type) { return pkg.extractSysFile(directory, type); };
        const auto script = [&](const char *name, bool always, const QStringList &arguments) {
            const QString file = QLatin1String(name);
            return !(always || pkg.hasScript(file)) || pkg.runScript(scriptDir, QLatin1Char('/') + file, arguments);
        };
        const std::vector<std::function<bool()>> phases{
            [&] { return opened = pkg.openAndVerify(packageName, QString(), *verifier, true); },
            [&] {
                pkg.setDateTimeMode(dateTimeMode);
                return pkg.countChunks() > 0;
            },
            [&] { return pkg.calculateBytesToProcess(TempRoot()); },
            [&] { return sysFile(BootDir(), MLO_CHUNK) && sysFile(BootDir(), UBOOT_CHUNK); },
            [&] {
                for (int type : {SERVICE_KERNEL_CHUNK, SERVICE_ROOTFS_CHUNK, SERVICE_APP_CHUNK,
                                 SERVICE_APP_CONFIG_CHUNK, LAUNCHER_APP_CHUNK, LAUNCHER_APP_CONFIG_CHUNK}) {
                    if (!sysFile(ServiceDir(), type))
                        return false;
                }
                return true;
            },
            [&] { return pkg.extractScripts(scriptDir); },
            [&] { return script("pre.sh", false, noArguments) && script("clean.sh", false, noArguments); },
            [&] { return pkg.runConditionScripts() && pkg.markWriteRequests(KernelDir()); },
            [&] {
                QStringList arguments{QStringLiteral("0")};
                for (int id : {KERNEL, ROOTFS, TARN_SYS, QSM_PCM, BKP_PCM}) {
                    bool requested = false;
                    (void)pkg.hasWriteRequest(id, requested);
                    arguments << (requested ? QStringLiteral("1") : QStringLiteral("0"));
                }
                return script("format.sh", false, arguments);
            },
            [&] { return pkg.calculateRequiredSpace(TempRoot()) && pkg.checkRequiredSpace(); },
            [&] { return sysFile(KernelDir(), USER_KERNEL_CHUNK); },
            [&] { return pkg.extractDirectories(); },
            [&] { return pkg.extractTars(TempRoot()); },
            [&] { return pkg.extractFiles(TempRoot()); },
            [&] { return pkg.extractLinks(TempRoot()); },
            [&] {
                if (!pkg.hasScript(QStringLiteral("post.sh")))
                    return true;
                // The script may remount the update partition: the log is closed meanwhile.
                pkg.writeLog(QStringLiteral("Executing script 'post.sh'..."));
                pkg.close(InstallLog::Suspended);
                QString output;
                QString errors;
                const bool done = pkg.runScriptWithOutput(scriptDir, QStringLiteral("/post.sh"), noArguments,
                                                          output, errors);
                (void)pkg.reopenLog();
                pkg.writeLog(done ? QStringLiteral("OK.") : QStringLiteral("FAILED."));
                return done;
            },
            [&] {
                (void)pkg.commitUserKernel(KernelDir());
                return true;
            },
        };
        for (const auto &phase : phases) {
            ok = phase();
            sandbox.requireWorkingDirectory();
            if (!ok)
                break;
        }
        if (opened)
            pkg.close(ok ? InstallLog::Succeeded : InstallLog::Failed);
    }
    if (opened && check != Check::None) {
        const Record record = recordOf(data, size);
        FuzzSandbox::require(record != Record::Differs, "an accepted package agrees with its integrity record");
        FuzzSandbox::require(check != Check::Keyring || record != Record::None,
                             "a package accepted with a keyring carries an integrity chunk");
    }
    // Every failure says why in the install log.
    const QString last = lastLogLine();
    FuzzSandbox::require(ok || !last.isEmpty(), "a failed update leaves a line in the install log");
    sandbox.finish();
    return 0;
}
