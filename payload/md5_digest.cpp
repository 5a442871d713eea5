/*
 * Wraps one OpenSSL digest context with a usable flag that stays false once it is false, so a
 * failed piece also makes the final result empty.
 */
#include "payload/md5_digest.h"

#include <openssl/evp.h>

Md5Digest::Md5Digest() : context(EVP_MD_CTX_new())
{
    usable = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
}

bool Md5Digest::update(const char *data, size_t size)
{
    usable = usable && (size == 0 || EVP_DigestUpdate(context.get(), data, size) == 1);
    return usable;
}

QByteArray Md5Digest::result()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool finished = usable && EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == Size;
    // The context is spent: later calls of update() fail and result() gives an empty array.
    usable = false;
    return finished ? QByteArray(reinterpret_cast<const char *>(out), Size) : QByteArray();
}

bool Md5Digest::finishAndCompare(const QByteArray &expected)
{
    const QByteArray digest = result();
    return !digest.isEmpty() && digest == expected;
}
