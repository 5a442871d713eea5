#pragma once

#include <QString>

// Process-wide sandbox settings. Each is read once from the environment;
// unset or empty means the instrument's own value.
namespace Settings {

QString emmcRoot();          // VEX_EMMC_ROOT, "/emmc"
QString tempRoot();          // VEX_TEMP_ROOT, "/tmp"
QString bootParamsDevice();  // VEX_BOOT_PARAMS_DEVICE, "/dev/mem"
QString productIdFile();     // VEX_PRODUCT_ID_FILE
QString powerOffCommand();   // VEX_POWER_OFF_COMMAND, "/sbin/power_offd -f"
bool fatAttributesAsXattr(); // VEX_FAT_ATTRIBUTES == "xattr"
bool quitWhenDone();         // VEX_QUIT_WHEN_DONE == "1"
QString keyring();           // VEX_KEYRING, "": the build's keyring path
QString progressSocket();    // VEX_PROGRESS_SOCKET; "" (the default): no progress socket
bool verifyFirst();          // VEX_VERIFY_FIRST != "0": the whole package is checked before anything runs

// Tests change the environment and then call this to read it again.
void reload();

} // namespace Settings
