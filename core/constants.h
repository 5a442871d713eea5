/*
 * Holds the program's name, its version numbers and the timestamp modes, and builds the library
 * version strings from the number pairs. PkgLibVersion puts the launcher pair before the installer
 * pair, so the present numbers give 3.17.7.10.
 */
#pragma once

#include <QString>

inline constexpr const char AppName[] = "vex-pkg-install";
inline constexpr const char AppVersion[] = "1.28.2";

inline constexpr int LauncherPkgLibMajor = 3;
inline constexpr int LauncherPkgLibMinor = 17;
inline constexpr int InstallerPkgLibMajor = 7;
inline constexpr int InstallerPkgLibMinor = 10;

inline QString LauncherPkgLibVersion()
{
    return QString::number(LauncherPkgLibMajor) + QLatin1Char('.') + QString::number(LauncherPkgLibMinor);
}
inline QString InstallerPkgLibVersion()
{
    return QString::number(InstallerPkgLibMajor) + QLatin1Char('.') + QString::number(InstallerPkgLibMinor);
}
inline QString PkgLibVersion()
{
    return LauncherPkgLibVersion() + QLatin1Char('.') + InstallerPkgLibVersion();
}

// Which timestamp installed entries receive.
enum DateTimeMode : int {
    DATE_TIME_CURRENT = 0,
    DATE_TIME_PKG_CREATION = 1,
    DATE_TIME_ORIGINAL = 2,
};
