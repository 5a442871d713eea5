#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

// Owning holders for the libcrypto objects we use, so no early return leaks one.
namespace Ossl {

template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T *p) const { FreeFn(p); }
};

inline void freeCertStack(STACK_OF(X509) *certs) { sk_X509_pop_free(certs, X509_free); }
// CMS_get0_signers hands out a stack whose certificates it does not pass on.
inline void freeBorrowedCertStack(STACK_OF(X509) *certs) { sk_X509_free(certs); }

using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;
using BorrowedCertStack = std::unique_ptr<STACK_OF(X509), Deleter<freeBorrowedCertStack>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;

// A read-only memory BIO over bytes that outlive it.
Bio memoryBio(const QByteArray &bytes);
// Frees libcrypto's state of the calling thread (its error queue, for one).
// libcrypto does so itself when the thread ends, but a process that exits as
// soon as a waiting thread sees this one finish may run its atexit clean-up
// first, and that state is then lost: call it last in a thread's work.
void releaseThreadState();
// Empties libcrypto's error queue of this thread into one line ("" when empty).
QString takeErrors();
// A certificate subject as one line, RFC 2253 order ("CN=...,O=...").
QString subjectOf(X509 *cert);

} // namespace Ossl
