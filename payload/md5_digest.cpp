#include "payload/md5_digest.h"

#include <openssl/evp.h>

#include <cstring>

void Md5Digest::ContextDeleter::operator()(evp_md_ctx_st *context) const { EVP_MD_CTX_free(context); }

Md5Digest::Md5Digest() : context(EVP_MD_CTX_new())
{
    usable = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
}

Md5Digest::~Md5Digest() = default;

bool Md5Digest::update(const char *data, size_t size)
{
    usable = usable && EVP_DigestUpdate(context.get(), data, size) == 1;
    return usable;
}

bool Md5Digest::finishAndCompare(const QByteArray &expected)
{
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int resultSize = 0;
    const bool finished = usable && EVP_DigestFinal_ex(context.get(), result, &resultSize) == 1;
    usable = false;
    return finished && expected.size() == int(resultSize) && resultSize == 16 &&
           std::memcmp(result, expected.constData(), resultSize) == 0;
}
