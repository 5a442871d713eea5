/*
 * Settles which keyring applies, has PackageIntegrity::check examine the package and writes the
 * outcome to the install log. A keyring that cannot be used ends verify before the package is
 * checked. The check advances done while it hashes, so verifyProgress gives a running figure to
 * hold against bytesToVerify, the package size.
 */
#include "package/trusted_pkg_verifier.h"

#include "core/install_log.h"
#include "package/composite_file.h"
#include "package/keyring.h"
#include "package/package_integrity.h"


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
    QString error;
    const Keyring::Presence presence = Keyring::presence(keyringPath, error);
    if (presence == Keyring::Presence::Unusable) {
        logNested(error);
        return false;
    }
    const bool present = presence == Keyring::Presence::Present;
    if (!keyringPath.isEmpty() && !present && keyringMustExist) {
        logNested(QStringLiteral("keyring '%1' does not exist").arg(keyringPath));
        return false;
    }
    if (present) {
        if (!keyring.load(keyringPath, error)) {
            logNested(error);
            return false;
        }
        logNested(QStringLiteral("keyring '%1': %2 certificate(s)").arg(keyringPath).arg(keyring.certificateCount()));
    }

    IntegrityReport report;
    // A missing keyring is passed as null, not as the empty object: null is what tells the check
    // that signatures are not required.
    const bool ok = PackageIntegrity::check(package, present ? &keyring : nullptr, report, &done, verifyFirst);
    // Logged even on refusal, so the log shows how far the check got.
    for (const QString &line : report.passed)
        logNested(line);
    if (!ok)
        logNested(report.refusal);
    if (ok && package.isVerifying()) {
        // Every later read is checked again; the first block that differs
        // from the table ends the update through the failing chunk.
        package.setVerifyFailureHandler([](const QString &why) { logNested(why); });
        package.setReadAhead(true);
    }
    return ok;
}

qint64 TrustedPkgVerifier::bytesToVerify() { return total; }

qint64 TrustedPkgVerifier::verifyProgress() { return done; }
