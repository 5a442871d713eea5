/*
 * Checks that the keyring path falls back to a file under the sandbox's emmc directory when the
 * setting is empty, and that a path set explicitly has to exist.
 */
#include "install/keyring_location.h"

#include "support/qt_print.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyringLocationTest, SettingOverridesTheBuildsPathWhichMovesWithTheSandbox)
{
    Sandbox sandbox;
    sandbox.setEnv("VEX_KEYRING", QString());
    KeyringLocation location = keyringLocation();
    EXPECT_EQ(location.path, sandbox.emmc() + QStringLiteral("/service/keyring.pem"));
    EXPECT_FALSE(location.mustExist); // a device without the file has no keyring

    sandbox.setEnv("VEX_KEYRING", QStringLiteral("/etc/product/ca.pem"));
    // The setting is read on each call, so a change takes effect at once.
    location = keyringLocation();
    EXPECT_EQ(location.path, QStringLiteral("/etc/product/ca.pem"));
    EXPECT_TRUE(location.mustExist);
}

} // namespace
