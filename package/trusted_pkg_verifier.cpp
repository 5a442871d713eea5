/*
 * Loads the optional keyring, has PackageIntegrity::check examine the package and writes the
 * outcome to the install log. The two progress methods return total and done, which verify resets
 * at its start.
 */
#include "package/trusted_pkg_verifier.h"

#include "core/install_log.h"
#include "package/composite_file.h"
#include "package/keyring.h"
#include "package/package_integrity.h"

#include <QFileInfo>

namespace {

void logNested(const QString &text) { InstallLog::writeLine(QStringLiteral("    ") + text); }

} // namespace

TrustedPkgVerifier::TrustedPkgVerifier(const QString &keyringPath, bool keyringMustExist)
    : keyringPath(keyringPath), keyringMustExist(keyringMustExist)
{
}

bool TrustedPkgVerifier::verify(CompositeFile &package)
{
    total = package.size();
    done = 0;
    Keyring keyring;
    // A missing file that need not exist leaves this false, and the check then runs with a null
    // keyring. A file that exists but does not load is refused whatever keyringMustExist says.
    const bool present = !keyringPath.isEmpty() && QFileInfo::exists(keyringPath);
    if (!keyringPath.isEmpty() && !present && keyringMustExist) {
        logNested(QStringLiteral("keyring '%1' does not exist").arg(keyringPath));
        return false;
    }
    if (present) {
        QString error;
        if (!keyring.load(keyringPath, error)) {
            logNested(error);
            return false;
        }
        logNested(QStringLiteral("keyring '%1': %2 certificate(s)").arg(keyringPath).arg(keyring.certificateCount()));
    }

    IntegrityReport report;
    const bool ok = PackageIntegrity::check(package, present ? &keyring : nullptr, report, &done);
    // Written on refusal too, so the log shows which checks passed before the reason.
    for (const QString &line : report.passed)
        logNested(line);
    if (!ok)
        logNested(report.refusal);
    return ok;
}

qint64 TrustedPkgVerifier::bytesToVerify() { return total; }

qint64 TrustedPkgVerifier::verifyProgress() { return done; }
