/*
 * Holds one key, set from the build's hex digits at construction and replaced by loadFile(). A
 * failed load changes neither bytes nor valid, so an earlier key stays in use.
 */
#include "tools/tool_key_provider.h"

#include <QFile>

#ifndef VEX_PAYLOAD_KEY_HEX
#error "VEX_PAYLOAD_KEY_HEX must be set by the build"
#endif

namespace {

// Writes to out only after every check has passed. Digits in upper case are accepted, since the
// text is lowered before it is compared with toHex().
bool parseHexKey(const QByteArray &text, quint8 *out)
{
    if (text.size() != 2 * ToolKeyProvider::KeyLength)
        return false;
    const QByteArray bytes = QByteArray::fromHex(text);
    // fromHex skips what is not a digit; only a clean round trip is a key.
    if (bytes.size() != ToolKeyProvider::KeyLength || bytes.toHex().compare(text.toLower()) != 0)
        return false;
    for (int i = 0; i < ToolKeyProvider::KeyLength; ++i)
        out[i] = quint8(bytes.at(i));
    return true;
}

} // namespace

ToolKeyProvider::ToolKeyProvider()
{
    valid = parseHexKey(QByteArrayLiteral(VEX_PAYLOAD_KEY_HEX), bytes);
}

bool ToolKeyProvider::loadFile(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(": cannot read the key file: ") + file.errorString();
        return false;
    }
    // A key file is tiny; anything longer is not one.
    const QByteArray content = file.read(64);
    // Length decides first: exactly 8 bytes are taken raw, even if they look like hex digits or
    // white space.
    if (content.size() == KeyLength) {
        for (int i = 0; i < KeyLength; ++i)
            bytes[i] = quint8(content.at(i));
        valid = true;
        return true;
    }
    if (!parseHexKey(content.trimmed(), bytes)) {
        error = path + QStringLiteral(": not a key: expected 8 raw bytes or 16 hexadecimal digits");
        return false;
    }
    valid = true;
    return true;
}
