#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>
#include <QString>

// The CA certificates a device trusts (a PEM bundle), and the check of a
// package signature against them.
class Keyring
{
public:
    // Far more than any bundle of CA certificates a device trusts.
    static constexpr qint64 MaxSize = 1024 * 1024;

    // Reads the bundle at path: a regular file of at most MaxSize bytes.
    [[nodiscard]] bool load(const QString &path, QString &error);
    bool isLoaded() const { return store != nullptr; }
    int certificateCount() const { return count; }

    // True when `signature` is a detached CMS signature over `record` whose
    // signer chains up to a keyring certificate and may sign. `signer` is the
    // signer's subject when known, `error` the reason of a refusal.
    [[nodiscard]] bool verify(const QByteArray &record, const QByteArray &signature, QString &signer,
                              QString &error) const;

    // The signer's subject as the signature names it, without checking anything.
    static QString claimedSigner(const QByteArray &signature);

    // True when a signer holding `cert` may sign packages (its key usage and
    // extended key usage); otherwise `error` says why a device refuses it.
    [[nodiscard]] static bool maySign(X509 *cert, QString &error);

private:
    Ossl::Store store;
    int count = 0;
};
