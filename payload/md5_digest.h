#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

// A running MD5 over bytes fed in pieces (OpenSSL's implementation).
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest &) = delete;
    Md5Digest &operator=(const Md5Digest &) = delete;

    [[nodiscard]] bool update(const char *data, size_t size);
    // Ends the digest; true when it equals the 16-byte expected value.
    [[nodiscard]] bool finishAndCompare(const QByteArray &expected);

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context;
    bool usable = false;
};
