#pragma once

#include <QtGlobal>

// Hands out the payload key.
class KeyProvider
{
public:
    // Null when there is no key.
    virtual const quint8 *key() = 0;
    virtual int keyLength() = 0;

protected:
    ~KeyProvider() = default;
};

// The key built into the installer (the VEX_PAYLOAD_KEY build setting).
class KeyProviderDefault final : public KeyProvider
{
public:
    static KeyProviderDefault &instance();

    const quint8 *key() override;
    int keyLength() override { return KeyLength; }

private:
    static constexpr int KeyLength = 8;

    KeyProviderDefault();
    ~KeyProviderDefault() = default;

    quint8 bytes[KeyLength];
    bool valid = false;
};
