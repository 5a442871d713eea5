#pragma once

#include <QString>

// The keyring a run uses: VEX_KEYRING when set (the file must then exist),
// otherwise the build's VEX_KEYRING_PATH, relocated with the sandbox when it
// lies under /emmc; a device without that file has no keyring.
struct KeyringLocation {
    QString path; // empty: the build has no keyring
    bool mustExist = false;
};

KeyringLocation keyringLocation();
