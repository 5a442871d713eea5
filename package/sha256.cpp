/*
 * Computes SHA-256 piece by piece; a single flag carries the first libcrypto failure through every
 * later call, so checking finish alone is enough.
 */
#include "package/sha256.h"

Sha256::Sha256() : ctx(EVP_MD_CTX_new())
{
    ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::add(const char *data, qint64 size)
{
    ok = ok && (size == 0 || EVP_DigestUpdate(ctx.get(), data, size_t(size)) == 1);
    return ok;
}

bool Sha256::finish(QByteArray &digest)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context, so an object yields one digest and takes no further data.
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == Size;
    digest = ok ? QByteArray(reinterpret_cast<const char *>(out), Size) : QByteArray();
    return ok;
}

QByteArray Sha256::of(const QByteArray &data)
{
    Sha256 sha;
    QByteArray digest;
    if (!sha.add(data.constData(), data.size()) || !sha.finish(digest))
        return QByteArray();
    return digest;
}
