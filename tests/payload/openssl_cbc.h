#pragma once

// Reference CBC segments from OpenSSL (legacy provider for Blowfish and DES),
// so the ciphers are checked against an independent implementation.

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <ostream>

namespace openssl_cbc {

enum class Algorithm { Blowfish, Des };

inline void PrintTo(Algorithm a, std::ostream *os) { *os << (a == Algorithm::Blowfish ? "Blowfish" : "Des"); }

// Blowfish and DES live in the legacy provider; the default one supplies the rest.
struct Providers {
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers()
    {
        if (standard)
            OSSL_PROVIDER_unload(standard);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
    }
};

inline bool loadProviders()
{
    static const Providers providers;
    return providers.legacy && providers.standard;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// One segment: the 8-byte vector, then the PKCS#5-padded CBC ciphertext
// (padding off: the caller supplies whole blocks). Empty on failure.
inline QByteArray crypt(Algorithm algorithm, bool encrypt, const QByteArray &key, const QByteArray &iv,
                        const QByteArray &input, bool padding = true)
{
    if (!loadProviders())
        return {};
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(nullptr, algorithm == Algorithm::Blowfish ? "BF-CBC" : "DES-CBC", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || !EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr))
        return {};
    if (!EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size()))
        || !EVP_CipherInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0, nullptr))
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    QByteArray out(input.size() + 16, '\0');
    int written = 0;
    int last = 0;
    auto *dest = reinterpret_cast<unsigned char *>(out.data());
    if (!EVP_CipherUpdate(ctx.get(), dest, &written, reinterpret_cast<const unsigned char *>(input.constData()),
                          int(input.size()))
        || !EVP_CipherFinal_ex(ctx.get(), dest + written, &last))
        return {};
    out.resize(written + last);
    return out;
}

inline QByteArray encryptSegment(Algorithm algorithm, const QByteArray &key, const QByteArray &iv,
                                 const QByteArray &plaintext)
{
    const QByteArray body = crypt(algorithm, true, key, iv, plaintext);
    return body.isEmpty() ? QByteArray() : iv + body;
}

// Encrypts raw blocks (no padding added): for segments with a chosen, possibly invalid, pad.
inline QByteArray encryptRawSegment(Algorithm algorithm, const QByteArray &key, const QByteArray &iv,
                                    const QByteArray &blocks)
{
    const QByteArray body = crypt(algorithm, true, key, iv, blocks, false);
    return body.isEmpty() && !blocks.isEmpty() ? QByteArray() : iv + body;
}

} // namespace openssl_cbc
