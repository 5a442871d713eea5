#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>
#include <QString>

// A release team's signing key, its certificate and the intermediates that
// lead to the device's keyring (all PEM).
class SigningIdentity
{
public:
    // `chainPath` may be empty.
    [[nodiscard]] bool load(const QString &keyPath, const QString &certPath, const QString &chainPath, QString &error);
    // A detached DER CMS signature over `record`, carrying the certificate and chain.
    [[nodiscard]] bool sign(const QByteArray &record, QByteArray &signature, QString &error) const;
    // True when one record always gets the same signature: RSA (PKCS #1
    // v1.5) does, ECDSA draws a fresh nonce each time.
    bool signsDeterministically() const;
    // When every device refuses signatures made with this certificate (its
    // key usages do not allow signing), a warning naming it and why; else empty.
    QString deviceRefusal() const;

private:
    Ossl::Key key;
    Ossl::Cert cert;
    Ossl::CertStack chain;
    QString certFile;
};
