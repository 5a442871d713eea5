/*
 * Chooses the keyring path, letting a configured one override the build's default.
 */
#include "install/keyring_location.h"

#include "core/paths.h"

KeyringLocation keyringLocation()
{
    KeyringLocation location;
    const QString setting = Settings::keyring();
    if (!setting.isEmpty()) {
        location.path = setting;
        location.mustExist = true;
        return location;
    }
    const QString builtIn = QString::fromUtf8(VEX_KEYRING_DEFAULT);
    const QLatin1String instrumentRoot("/emmc/");
    // Dropping one less than the prefix length keeps the slash: "/emmc/a/b" becomes EmmcRoot()
    // plus "/a/b".
    location.path = builtIn.startsWith(instrumentRoot) ? EmmcRoot() + builtIn.mid(instrumentRoot.size() - 1) : builtIn;
    return location;
}
