#pragma once

#include <QString>

// Certificates made at test time (P-256 keys, PEM files in `dir`):
//   root        "Test Root CA"       trusted by keyring()
//   intermediate "Test Intermediate" issued by root
//   signer      "Test Signer"        issued by the intermediate, code signing
//   direct      "Direct Signer"      issued by root, code signing
//   encipher    "Encipher Only"      issued by root, key encipherment only
//   server      "Server Only"        issued by root, digital signature, server authentication only
//   expired     "Expired Signer"     issued by root, code signing, expired a year ago
//   other       "Other Root CA"      a CA nobody trusts, with its own signer "Stranger"
//   rsa         "RSA Signer"         issued by root, code signing, an RSA 2048 key
//                                    (only when asked for: RSA keys are slow to make)
class TestPki
{
public:
    explicit TestPki(const QString &dir, bool withRsaSigner = false);

    bool ok() const { return made; }
    QString keyring() const { return path(QStringLiteral("root.pem")); }
    QString otherKeyring() const { return path(QStringLiteral("other.pem")); }
    QString intermediate() const { return path(QStringLiteral("intermediate.pem")); }
    QString key(const QString &name) const { return path(name + QStringLiteral(".key")); }
    QString cert(const QString &name) const { return path(name + QStringLiteral(".pem")); }

private:
    QString path(const QString &file) const { return dir + QLatin1Char('/') + file; }

    QString dir;
    bool made = false;
};
