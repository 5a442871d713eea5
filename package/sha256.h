#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>

// SHA-256 through libcrypto's EVP interface, fed in pieces.
class Sha256
{
public:
    static constexpr int Size = 32;

    Sha256();
    // False once libcrypto has failed; the digest is then worthless.
    [[nodiscard]] bool add(const char *data, qint64 size);
    [[nodiscard]] bool finish(QByteArray &digest);

    static QByteArray of(const QByteArray &data); // empty on failure

private:
    Ossl::MdCtx ctx;
    bool ok = false;
};
