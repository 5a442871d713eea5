#pragma once

#include "package/chunk.h"
#include "package/composite_file.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <limits>
#include <type_traits>

// Reads the fields of one chunk body without ever crossing its end:
// every read fails once the declared body size would be exceeded.
class BodyReader
{
public:
    BodyReader(CompositeFile &package, qint64 bodySize) : package(package), left(bodySize) {}

    template <typename T>
    [[nodiscard]] bool readInt(T &value)
    {
        static_assert(std::is_integral_v<T>, "integer fields only");
        if (left < qint64(sizeof(T)))
            return false;
        unsigned char bytes[sizeof(T)];
        if (package.read(reinterpret_cast<char *>(bytes), sizeof(T)) != qint64(sizeof(T)))
            return false;
        left -= sizeof(T);
        std::make_unsigned_t<T> v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v |= std::make_unsigned_t<T>(bytes[i]) << (8 * i);
        std::memcpy(&value, &v, sizeof(T));
        return true;
    }

    // A string field; fails when no NUL is found inside the body.
    [[nodiscard]] bool readString(QString &out)
    {
        if (left <= 0)
            return false;
        QString text;
        const int used = Chunk::readCString(package, text, left);
        left -= used;
        out = text;
        return used > 0 && lastWasTerminated(used, text);
    }

    [[nodiscard]] bool readDigest(QByteArray &digest)
    {
        if (left < DigestSize || !Chunk::readDigest(package, digest))
            return false;
        left -= DigestSize;
        return true;
    }

    [[nodiscard]] bool readBytes(QByteArray &out, qint64 count)
    {
        // The declared size is outside input too: allocate no more than the package still holds.
        if (count < 0 || count > left || count > package.size() - package.pos() ||
            count > qint64(std::numeric_limits<qsizetype>::max()))
            return false;
        out.resize(count);
        if (package.read(out.data(), count) != count)
            return false;
        left -= count;
        return true;
    }

    [[nodiscard]] bool skip(qint64 count)
    {
        if (count < 0 || count > left || !package.seek(package.pos() + count))
            return false;
        left -= count;
        return true;
    }

    qint64 remaining() const { return left; }
    qint64 consumed(qint64 bodySize) const { return bodySize - left; }

private:
    // readCString stops at the NUL, at the limit or at the end of the package;
    // only the first counts as a complete field.
    static bool lastWasTerminated(int used, const QString &text) { return used == text.size() + 1; }

    CompositeFile &package;
    qint64 left;
};
