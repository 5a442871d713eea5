/*
 * Loads the certificates of a PEM bundle into an OpenSSL store and checks detached CMS signatures
 * against that store. load() builds the store in a local holder and hands it to the object as its
 * last step, so verify() has to follow a successful load() and refuses everything while there is
 * no store. verify() combines the chain check of CMS_verify with maySign(), since the store itself
 * is set to accept any purpose. presence(), claimedSigner() and maySign() use no state of the
 * object and need no load().
 */
#include "package/keyring.h"

#include "core/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// Returns null unless the bytes are exactly one CMS structure. d2i_CMS_ContentInfo moves `p` past
// what it consumed, so a 1000-byte structure in a 1004-byte field leaves `p` four bytes before the
// end and is dropped.
Ossl::Cms parseCms(const QByteArray &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    Ossl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, long(der.size())));
    // Trailing bytes inside the signature field would be unsigned room for anything.
    if (cms && p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        cms.reset();
    return cms;
}

} // namespace

// The signer must hold a signing certificate: digital signature key usage and,
// when it names extended usages, code signing among them.
bool Keyring::maySign(X509 *cert, QString &error)
{
    // OpenSSL returns all bits set when the certificate has no key usage extension, so such a
    // certificate passes. One that has the extension needs at least one of the two bits.
    const uint32_t usage = X509_get_key_usage(cert);
    if (!(usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION))) {
        error = QStringLiteral("the signer's certificate is not for signing (key usage)");
        return false;
    }
    // As above, a missing extension reads as all bits set and passes; a certificate limited to,
    // say, server authentication lacks the code signing bit and is refused.
    const uint32_t extended = X509_get_extended_key_usage(cert);
    if (!(extended & XKU_CODE_SIGN)) {
        error = QStringLiteral("the signer's certificate is not for signing (no code signing usage)");
        return false;
    }
    return true;
}

Keyring::Presence Keyring::presence(const QString &path, QString &error)
{
    if (path.isEmpty())
        return Presence::Absent;
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    // lstat() does not follow a link, so ENOENT here speaks of the name itself. With stat() a
    // dangling link would give ENOENT too and pass for an absent keyring.
    if (::lstat(name.constData(), &info) != 0) {
        if (errno == ENOENT)
            return Presence::Absent;
        error = QStringLiteral("keyring '%1' cannot be examined: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Presence::Unusable;
    }
    if (S_ISLNK(info.st_mode) && ::stat(name.constData(), &info) != 0) {
        error = QStringLiteral("keyring '%1' is a link that leads nowhere: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Presence::Unusable;
    }
    return Presence::Present;
}

bool Keyring::load(const QString &path, QString &error)
{
    // Drops what an earlier load() left, so that after a failure isLoaded() is false and the old
    // certificates are no longer trusted.
    store.reset();
    count = 0;
    // Without blocking: a FIFO put there must not hold the update.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The open descriptor is examined rather than the path, so type and size belong to the very
    // file read below, even if the path is replaced meanwhile.
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0) {
        error = QStringLiteral("keyring '%1' cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = QStringLiteral("keyring '%1' is not a regular file").arg(path);
        return false;
    }
    if (info.st_size > MaxFileSize) {
        error = QStringLiteral("keyring '%1' is %2 bytes long, more than a keyring's %3")
                    .arg(path)
                    .arg(qint64(info.st_size))
                    .arg(MaxFileSize);
        return false;
    }
    QByteArray pem;
    // The size is tested after every append, so `pem` never exceeds the limit by more than one
    // buffer, whatever st_size said before.
    for (;;) {
        char buffer[16384];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = QStringLiteral("keyring '%1' cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (n == 0)
            break;
        pem.append(buffer, int(n));
        if (pem.size() > MaxFileSize) { // it grew while being read
            error = QStringLiteral("keyring '%1' is more than %2 bytes long").arg(path).arg(MaxFileSize);
            return false;
        }
    }
    Ossl::Store loaded(X509_STORE_new());
    // The BIO reads straight from `pem`, which therefore must stay unchanged and alive until the
    // last certificate is parsed.
    Ossl::Bio in = Ossl::memoryBio(pem);
    if (!loaded || !in) {
        error = QStringLiteral("keyring '%1': %2").arg(path, Ossl::takeErrors());
        return false;
    }
    for (;;) {
        Ossl::Cert cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        // The store takes its own reference to the certificate, so `cert` may release its one at
        // the end of each round.
        if (X509_STORE_add_cert(loaded.get(), cert.get()) != 1) {
            error = QStringLiteral("keyring '%1': %2").arg(path, Ossl::takeErrors());
            return false;
        }
        ++count;
    }
    (void)Ossl::takeErrors(); // the end of the bundle reads as "no start line"
    if (count == 0) {
        error = QStringLiteral("keyring '%1' holds no PEM certificate").arg(path);
        return false;
    }
    // Device clocks are often wrong (a drained RTC reads 1970), so validity
    // periods are not checked; trust is withdrawn by replacing the keyring.
    X509_STORE_set_flags(loaded.get(), X509_V_FLAG_NO_CHECK_TIME);
    // The signer's usage is checked by maySign(); CA constraints still apply to the chain.
    X509_STORE_set_purpose(loaded.get(), X509_PURPOSE_ANY);
    // Only a complete bundle gets here; the returns above free `loaded` and leave `store` null.
    store = std::move(loaded);
    return true;
}

// `signer` is filled in before any check, so a refusal can still name the claimed signer. It
// counts as proven only when the result is true.
bool Keyring::verify(const QByteArray &record, const QByteArray &signature, QString &signer, QString &error) const
{
    signer = claimedSigner(signature);
    (void)Ossl::takeErrors();
    Ossl::Cms cms = parseCms(signature);
    if (!cms) {
        error = QStringLiteral("the signature is not a DER-encoded CMS structure");
        return false;
    }
    // The record is handed over as detached content, and CMS_BINARY keeps its bytes from being
    // converted as text with new line endings. No extra certificates are passed, so the signer's
    // certificate has to come within the signature.
    Ossl::Bio content = Ossl::memoryBio(record);
    if (!store || !content
        || CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        const QString why = Ossl::takeErrors();
        error = QStringLiteral("the signature does not verify against the keyring") +
            (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
        return false;
    }
    // The signers are known only after CMS_verify has succeeded. The certificates still belong to
    // `cms`, so this holder frees just the stack; freeing them too would release them twice.
    Ossl::BorrowedCertStack signers(CMS_get0_signers(cms.get()));
    const int n = signers ? sk_X509_num(signers.get()) : 0;
    if (n == 0) {
        error = QStringLiteral("the signature names no signer");
        return false;
    }
    // One signer without the right usage refuses the whole signature, even if others qualify;
    // maySign() has then set `error`.
    for (int i = 0; i < n; ++i) {
        if (!maySign(sk_X509_value(signers.get(), i), error))
            return false;
    }
    signer = Ossl::subjectOf(sk_X509_value(signers.get(), 0));
    return true;
}

// Looks among the certificates carried in the signature for the one that the first signer entry
// refers to. The result is empty when the structure does not parse, has no signer entry or does
// not carry that certificate.
QString Keyring::claimedSigner(const QByteArray &signature)
{
    Ossl::Cms cms = parseCms(signature);
    if (!cms)
        return QString();
    // CMS_get1_certs returns certificates with references of their own, which CertStack releases,
    // while the signer entries below remain part of `cms` and must not be freed.
    Ossl::CertStack certs(CMS_get1_certs(cms.get()));
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms.get());
    QString subject;
    if (certs && infos && sk_CMS_SignerInfo_num(infos) > 0) {
        CMS_SignerInfo *info = sk_CMS_SignerInfo_value(infos, 0);
        for (int i = 0; i < sk_X509_num(certs.get()) && subject.isEmpty(); ++i) {
            // Zero means a match: the entry identifies its certificate by issuer and serial number
            // or by subject key identifier.
            if (CMS_SignerInfo_cert_cmp(info, sk_X509_value(certs.get(), i)) == 0)
                subject = Ossl::subjectOf(sk_X509_value(certs.get(), i));
        }
    }
    (void)Ossl::takeErrors();
    return subject;
}
