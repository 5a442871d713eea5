#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>
#include <QString>

// The CA certificates a device trusts (a PEM bundle), and the check of a
// package signature against them.
class Keyring
{
public:
    // A PEM bundle of a few certificates; a larger file is not a keyring.
    static constexpr qint64 MaxFileSize = 1 << 20;

    enum class Presence { Absent, Present, Unusable };
    // Only a name that does not exist (ENOENT) means no keyring: a file that
    // exists but cannot be examined, a dangling link or a link loop is
    // Unusable, with the reason in `error`.
    static Presence presence(const QString &path, QString &error);

    // Reads a regular file of at most MaxFileSize bytes (a FIFO, a device or
    // a larger file is refused without waiting on it).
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
