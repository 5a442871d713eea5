#pragma once

#include "package/openssl_handles.h"

#include <QByteArray>

#include <cstddef>

// A running MD5 over bytes fed in pieces (OpenSSL's implementation): the
// digest a chunk carries for its installed content.
class Md5Digest
{
public:
    static constexpr int Size = 16;

    Md5Digest();

    // False once libcrypto has failed; the digest is then worthless.
    [[nodiscard]] bool update(const char *data, size_t size);
    // Ends the digest: its 16 bytes, or empty when libcrypto failed.
    QByteArray result();
    // Ends the digest; true when it equals the 16-byte expected value.
    [[nodiscard]] bool finishAndCompare(const QByteArray &expected);

private:
    Ossl::MdCtx context;
    bool usable = false;
};
