/*
 * Turns the hex text set by the build into key bytes, once, on the first call of instance(). The
 * result does not change afterwards.
 */
#include "payload/key_provider.h"

#ifndef VEX_PAYLOAD_KEY_HEX
#error "VEX_PAYLOAD_KEY_HEX must be set by the build"
#endif

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

KeyProviderDefault &KeyProviderDefault::instance()
{
    static KeyProviderDefault provider;
    return provider;
}

KeyProviderDefault::KeyProviderDefault()
{
    static constexpr char hex[] = VEX_PAYLOAD_KEY_HEX;
    static_assert(sizeof(hex) == 2 * KeyLength + 1, "VEX_PAYLOAD_KEY_HEX must be 16 hex digits");
    for (int i = 0; i < KeyLength; ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        // Leaves valid false, so that key() returns null instead of a half-filled array.
        if (high < 0 || low < 0)
            return;
        // Digits '3' and 'a' give 3 << 4 | 10, which is 58.
        bytes[i] = quint8(high << 4 | low);
    }
    valid = true;
}

const quint8 *KeyProviderDefault::key()
{
    return valid ? bytes : nullptr;
}
