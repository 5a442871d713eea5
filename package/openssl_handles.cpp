/*
 * Wraps the few libcrypto calls that need care with buffers, error state or threads. Results are
 * copied into Qt strings, so callers hold no pointer into OpenSSL memory.
 */
#include "package/openssl_handles.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <QStringList>

namespace Ossl {

Bio memoryBio(const QByteArray &bytes) { return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size()))); }

QString takeErrors()
{
    QStringList lines;
    const char *data = nullptr;
    int flags = 0;
    // Each call removes the oldest entry, so the loop ends with the queue empty and the reasons in
    // the order they arose.
    for (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags); code != 0;
         code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char *reason = ERR_reason_error_string(code);
        QString line = QString::fromLatin1(reason ? reason : "unknown error");
        // The extra data is readable text only when this flag is set.
        if (data && *data && (flags & ERR_TXT_STRING))
            line += QStringLiteral(": ") + QString::fromLatin1(data);
        lines << line;
    }
    return lines.join(QStringLiteral("; "));
}

QString subjectOf(X509 *cert)
{
    Bio out(BIO_new(BIO_s_mem()));
    // Without the ESC_MSB flag, non-ASCII letters stay UTF-8 instead of becoming backslash
    // escapes.
    if (!cert || !out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return QString();
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return QString::fromUtf8(data, int(size));
}

void releaseThreadState() { OPENSSL_thread_stop(); }

} // namespace Ossl
