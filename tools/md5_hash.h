#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>

// MD5 through libcrypto's EVP interface, fed in pieces: the digest a chunk
// carries for its installed content.
class Md5Hash
{
public:
    static constexpr int Size = 16;

    Md5Hash();
    // False once libcrypto has failed; the digest is then worthless.
    [[nodiscard]] bool add(const char *data, qint64 size);
    // Empty when libcrypto failed.
    QByteArray result();

private:
    Ossl::MdCtx ctx;
    bool ok = false;
};
