/*
 * Opens a package for installation and counts its chunks for progress. openAndVerify() opens the
 * log, then the file, runs the verifier, and walks the chunks to the first header chunk, whose
 * library version decides whether the package is accepted. Only then is the verified flag set,
 * which countChunks() requires. Failures after the log is open go through close(), which resets
 * the file, the chunk index, the log and the flag together.
 */
#include "package/pkg.h"

#include "core/constants.h"
#include "core/install_log.h"
#include "core/partition_table.h"
#include "package/header_chunk.h"
#include "package/pkg_verifier.h"
#include "core/bytes_to_process.h"

#include <QFileInfo>

namespace {

// Progress weight of one chunk in countChunks.
int chunkWeight(quint32 type)
{
    // Tested first, so types up to this one weigh nothing whatever the later tests say.
    if (type <= UPDATE_APP_CONFIG_CHUNK)
        return 0;
    if (type == SCRIPT_CHUNK || type == FILE_CHUNK || type == TAR_CHUNK)
        return 2;
    return 1;
}

void log(const QString &text) { InstallLog::writeLine(text); }

} // namespace

// A header chunk made here is the one openAndVerify() fills; otherwise chunkFor() supplies it when
// the walk reaches a header.
Pkg::Pkg(bool createFixedChunks, InstallProgressNotifier *notifier) : notifier(notifier)
{
    if (createFixedChunks)
        chunks[HEADER_CHUNK] = std::make_unique<HeaderChunk>();
}

Pkg::~Pkg() = default;

bool Pkg::openAndVerify(const QString &packageName, const QString &logFileName, IPkgVerifier &verifier,
                        bool firstInstall)
{
    // Indexed headers belong to the package they were read from and would misdirect the walks over
    // a new one.
    chunkIndex.clear();
    forgetResolvedEmmcRoot();
    package.setFileName(packageName);
    // Opened before the package, so that a failure to open the package can be logged. Nothing
    // needs closing yet if this fails.
    if (!InstallLog::open(logFileName))
        return false;

    if (firstInstall) {
        log(QLatin1String("First system install from file '") + packageName + QLatin1Char('\''));
    } else {
        log(QString(49, QLatin1Char('-')));
        log(QStringLiteral("Continue installation."));
        log(QLatin1String("pkg file: ") + packageName);
    }

    if (!package.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Can't open .pkg file for reading."));
        verified = false;
        close(InstallLog::Failed);
        return false;
    }

    log(QStringLiteral("Verifying .pkg integrity..."));
    if (!verifier.verify(package)) {
        InstallLog::writeOutcome(false);
        close(InstallLog::Failed);
        return false;
    }
    InstallLog::writeOutcome(true);

    // A package shorter than its lead-in has no chunks (rather than lead-in bytes read as a header).
    const bool atFirstChunk = package.seek(PackageLeadInSize);
    log(QStringLiteral("Searching for header chunk..."));

    // Stays null unless the walk meets a header chunk, which the test after the loop relies on.
    HeaderChunk *header = nullptr;
    quint32 type = 0;
    quint32 size = 0;
    while (atFirstChunk && chunkIndex.readHeader(package, type, size)) {
        if (type != HEADER_CHUNK) {
            (void)Chunk::skipChunk(package, size); // a failed skip leaves us after the header; the walk goes on
            continue;
        }
        log(QStringLiteral("Extracting header chunk..."));
        context.path.clear();
        // The header chunk reads exactly this many body bytes, so the size must be set before
        // install().
        context.chunkSize = size;
        header = dynamic_cast<HeaderChunk *>(chunkFor(HEADER_CHUNK));
        if (!header || !header->install(package, context)) {
            InstallLog::writeOutcome(false);
            close(InstallLog::Failed);
            return false;
        }
        InstallLog::writeOutcome(true);
        break;
    }
    if (!header) {
        close(InstallLog::Failed);
        return false;
    }

    // Needs the installed header, as the version comes from its body. A mismatch closes the
    // package although its integrity was verified.
    if (!isCompatibleInstallerLib(header->installerLibMajor())) {
        log(QLatin1String("pkg lib used to create this .pkg file (v") + header->installerVersionText() +
            QLatin1String(") is not compatibile with this application. It requires installer pkg lib v") +
            InstallerPkgLibVersion() + QLatin1Char(')'));
        close(InstallLog::Failed);
        return false;
    }

    log(QLatin1String("File '") + packageName + QLatin1String("' successfully opened and verified."));
    verified = true;
    return true;
}

int Pkg::countChunks()
{
    log(QStringLiteral("Counting total chunks number..."));
    if (!verified || !package.isOpen())
        return 0;

    const bool atFirstChunk = package.seek(PackageLeadInSize);
    log(QStringLiteral("Searching for total chunk count..."));
    int count = 0;
    int weighted = 0;
    quint32 type = 0;
    quint32 size = 0;
    // The walk ends when no further header can be read. Two chunks of weight 2 and one of weight 1
    // log a count of 3 but return 5, so the result is a progress total and not a number of chunks.
    while (atFirstChunk && chunkIndex.readHeader(package, type, size)) {
        ++count;
        weighted += chunkWeight(type);
        (void)Chunk::skipChunk(package, size);
    }
    log(QLatin1String("    found ") + QString::number(count) + QLatin1String(" chunks."));
    InstallLog::writeOutcome(true);
    return weighted;
}

// closeMode only reaches the log. Afterwards countChunks() returns 0 until openAndVerify()
// succeeds again.
void Pkg::close(int closeMode)
{
    package.close();
    chunkIndex.clear();
    InstallLog::close(closeMode);
    verified = false;
}

void Pkg::writeLog(const QString &text) { InstallLog::writeLine(text); }

bool Pkg::reopenLog() { return InstallLog::open(QFileInfo(InstallLog::currentPath()).fileName()); }

qint64 Pkg::bytesToProcess() const { return bytesToProcessTotal(); }
