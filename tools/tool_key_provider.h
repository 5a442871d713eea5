#pragma once

#include "payload/key_provider.h"

#include <QString>

// The payload key for building and verifying: from a key file (8 raw bytes
// or 16 hex digits, surrounding white space ignored) or the build's own key.
class ToolKeyProvider final : public KeyProvider
{
public:
    ToolKeyProvider(); // the build's key
    [[nodiscard]] bool loadFile(const QString &path, QString &error);

    const quint8 *key() override { return valid ? bytes : nullptr; }
    int keyLength() override { return KeyLength; }

    static constexpr int KeyLength = 8;

private:
    quint8 bytes[KeyLength] = {};
    bool valid = false;
};
