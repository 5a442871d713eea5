#pragma once

#include "package/pkg_verifier.h"

#include <QString>

// Checks a package's integrity chunk (length, SHA-256 and, with a keyring,
// its signature) before anything of the update runs. Without a keyring a
// package lacking the chunk is accepted without a word, as it always was.
class TrustedPkgVerifier : public IPkgVerifier
{
public:
    // An empty path: no keyring. A path that does not exist is an error when
    // `keyringMustExist`, otherwise it means no keyring.
    TrustedPkgVerifier(const QString &keyringPath, bool keyringMustExist);
    // false: a package with a block table is not read whole first; its
    // blocks are checked only as they are read.
    void setVerifyFirst(bool whole) { verifyFirst = whole; }

    [[nodiscard]] bool verify(CompositeFile &package) override;
    qint64 bytesToVerify() override;
    qint64 verifyProgress() override;

private:
    QString keyringPath;
    bool keyringMustExist;
    bool verifyFirst = true;
    qint64 total = 0;
    qint64 done = 0;
};
