/*
 * Creates a small certificate hierarchy with OpenSSL and writes it as PEM files for tests. The
 * constructor first makes every certificate in memory, issuers before the certificates they sign,
 * and writes files only once all of them exist. The leaves differ in issuer, key usage, validity
 * or key type, so that a test can pick one that passes or one that breaks a single rule. A failure
 * at any step leaves an empty Made or a false result, which ends up in `made`.
 */
#include "support/test_pki.h"

#include "package/openssl_handles.h"

#include <QByteArray>
#include <QFile>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

struct Made {
    Ossl::Key key;
    Ossl::Cert cert;
};

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension is freed here on success and failure alike.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for a new key, signed by `issuer` (itself when null).
Made makeCert(const char *commonName, const Made *issuer, bool ca, const char *keyUsage, const char *extendedUsage,
              long validFromDays = 0, long validToDays = 365, bool rsa = false)
{
    Made m;
    m.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    m.cert.reset(X509_new());
    // The counter is shared by all calls in the process, so no two certificates of one issuer get
    // the same serial number.
    static long serial = 1;
    X509 *c = m.cert.get();
    if (!m.key || !c)
        return {};
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Both bounds are offsets in seconds from now: -730 and -365 days give a one-year validity
    // that ended a year ago.
    X509_gmtime_adj(X509_getm_notBefore(c), 3600L * 24 * validFromDays);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * validToDays);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Vex Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name must be filled in before it
    // is copied as the issuer name.
    X509 *issuerCert = issuer ? issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
    // The key must be set before the extensions, because the "hash" subject key identifier is
    // computed from it.
    X509_set_pubkey(c, m.key.get());
    bool ok = addExtension(c, issuerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE")
        && addExtension(c, issuerCert, NID_key_usage, keyUsage)
        && addExtension(c, issuerCert, NID_subject_key_identifier, "hash")
        && (!extendedUsage || addExtension(c, issuerCert, NID_ext_key_usage, extendedUsage));
    // Signing comes last, since the signature covers all the fields and extensions set above.
    ok = ok && X509_sign(c, issuer ? issuer->key.get() : m.key.get(), EVP_sha256()) > 0;
    return ok ? std::move(m) : Made{};
}

// A null certificate or key is left out of the file. The private key is written without a
// passphrase.
bool writePem(const QString &path, X509 *cert, EVP_PKEY *key = nullptr)
{
    Ossl::Bio out(BIO_new(BIO_s_mem()));
    if (!out || (cert && PEM_write_bio_X509(out.get(), cert) != 1)
        || (key && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1))
        return false;
    char *data = nullptr;
    // The pointer refers to the BIO's own buffer, so the BIO must outlive the write.
    const long size = BIO_get_mem_data(out.get(), &data);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data, size) == size;
}

} // namespace

TestPki::TestPki(const QString &dir, bool withRsaSigner) : dir(dir)
{
    const char *signing = "critical,digitalSignature";
    const char *caUsage = "critical,keyCertSign,cRLSign";
    const Made root = makeCert("Test Root CA", nullptr, true, caUsage, nullptr);
    const Made intermediate = makeCert("Test Intermediate", &root, true, caUsage, nullptr);
    const Made signer = makeCert("Test Signer", &intermediate, false, signing, "codeSigning");
    const Made direct = makeCert("Direct Signer", &root, false, signing, "codeSigning");
    const Made encipher = makeCert("Encipher Only", &root, false, "critical,keyEncipherment", nullptr);
    const Made server = makeCert("Server Only", &root, false, signing, "serverAuth");
    const Made expired = makeCert("Expired Signer", &root, false, signing, "codeSigning", -730, -365);
    const Made other = makeCert("Other Root CA", nullptr, true, caUsage, nullptr);
    const Made stranger = makeCert("Stranger", &other, false, signing, "codeSigning");
    const Made rsa = withRsaSigner ? makeCert("RSA Signer", &root, false, signing, "codeSigning", 0, 365, true) : Made{};
    if (!root.cert || !intermediate.cert || !signer.cert || !direct.cert || !encipher.cert || !server.cert || !expired.cert || !other.cert
        || !stranger.cert || (withRsaSigner && !rsa.cert))
        return;
    // The local variable hides the method of the same name, hence `this->`.
    made = writePem(keyring(), root.cert.get()) && writePem(otherKeyring(), other.cert.get())
        && writePem(this->intermediate(), intermediate.cert.get());
    const std::pair<const char *, const Made *> leaves[] = {
        {"signer", &signer}, {"direct", &direct}, {"encipher", &encipher}, {"server", &server}, {"expired", &expired}, {"stranger", &stranger},
        {"rsa", &rsa}};
    for (const auto &[name, m] : leaves) {
        // Only the RSA entry can be empty here, as the check above has returned for any other
        // missing certificate.
        if (!m->cert)
            continue; // not asked for
        made = made && writePem(cert(QLatin1String(name)), m->cert.get())
            && writePem(key(QLatin1String(name)), nullptr, m->key.get());
    }
}
