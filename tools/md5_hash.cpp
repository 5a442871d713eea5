/*
 * Computes an MD5 digest from data fed in pieces; once a libcrypto step fails, ok stays false and
 * the result is an empty array.
 */
#include "tools/md5_hash.h"

Md5Hash::Md5Hash() : ctx(EVP_MD_CTX_new())
{
    ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
}

bool Md5Hash::add(const char *data, qint64 size)
{
    ok = ok && (size == 0 || EVP_DigestUpdate(ctx.get(), data, size_t(size)) == 1);
    return ok;
}

QByteArray Md5Hash::result()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == Size;
    return ok ? QByteArray(reinterpret_cast<const char *>(out), Size) : QByteArray();
}
