/*
 * Loads a private key, its certificate and optional intermediates from PEM files and signs records
 * with them through OpenSSL. load() has to return true before sign() is used: a failed one may
 * leave the new key beside an earlier certificate. sign() changes no member, so one identity can
 * sign many records.
 */
#include "tools/signing_identity.h"

#include "package/keyring.h"

#include <QFile>

#include <openssl/pem.h>

namespace {

bool readFile(const QString &path, QByteArray &bytes, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    bytes = file.readAll();
    return true;
}

} // namespace

bool SigningIdentity::load(const QString &keyPath, const QString &certPath, const QString &chainPath, QString &error)
{
    (void)Ossl::takeErrors();
    QByteArray pem;
    if (!readFile(keyPath, pem, error))
        return false;
    Ossl::Bio in = Ossl::memoryBio(pem);
    // Without a callback OpenSSL asks for the pass phrase of an encrypted key on the terminal.
    key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        error = keyPath + QStringLiteral(": not a PEM private key (") + Ossl::takeErrors() + QLatin1Char(')');
        return false;
    }
    if (!readFile(certPath, pem, error))
        return false;
    in = Ossl::memoryBio(pem);
    cert.reset(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        error = certPath + QStringLiteral(": not a PEM certificate (") + Ossl::takeErrors() + QLatin1Char(')');
        return false;
    }
    certFile = certPath;
    // Catches a mismatched pair here, before anything is signed with it.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        (void)Ossl::takeErrors();
        error = keyPath + QStringLiteral(": the key does not belong to the certificate ") + certPath;
        return false;
    }
    // Drops the intermediates of an earlier load(); without a `chainPath` the stack stays empty.
    chain.reset(sk_X509_new_null());
    if (!chainPath.isEmpty()) {
        if (!readFile(chainPath, pem, error))
            return false;
        in = Ossl::memoryBio(pem);
        while (Ossl::Cert c{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
            if (!sk_X509_push(chain.get(), c.get()))
                return false;
            (void)c.release(); // the stack owns it now
        }
        (void)Ossl::takeErrors(); // the end of the bundle
        // A file without any certificate is an error, since the caller named it to have
        // intermediates in the signature.
        if (sk_X509_num(chain.get()) == 0) {
            error = chainPath + QStringLiteral(": holds no PEM certificate");
            return false;
        }
    }
    return true;
}

bool SigningIdentity::sign(const QByteArray &record, QByteArray &signature, QString &error) const
{
    // CMS_DETACHED leaves the record out of the signature, and CMS_BINARY keeps OpenSSL from
    // converting its line ends, so exactly these bytes are signed.
    Ossl::Bio data = Ossl::memoryBio(record);
    // No signed attributes: no signing time, so the same inputs give the same package.
    Ossl::Cms cms(data ? CMS_sign(cert.get(), key.get(), chain.get(), data.get(),
                                  CMS_DETACHED | CMS_BINARY | CMS_NOATTR)
                       : nullptr);
    unsigned char *der = nullptr;
    // With a null `der` OpenSSL allocates the buffer itself, hence the copy and OPENSSL_free()
    // below.
    const int size = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : -1;
    if (size <= 0) {
        error = QStringLiteral("signing failed: ") + Ossl::takeErrors();
        return false;
    }
    signature = QByteArray(reinterpret_cast<const char *>(der), size);
    OPENSSL_free(der);
    return true;
}

// The device's own rule, so that what sign warns of is what a device refuses.
QString SigningIdentity::deviceRefusal() const
{
    QString why;
    if (!cert || Keyring::maySign(cert.get(), why))
        return QString();
    return certFile + QStringLiteral(": every device refuses signatures made with this certificate: ") + why;
}

// A key limited to RSA-PSS has another id and gives false, as its signatures carry a random salt.
// Without a loaded key the answer is false too.
bool SigningIdentity::signsDeterministically() const { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }
