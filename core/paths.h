/*
 * Derives each directory from the two configurable roots on every call, so a settings reload takes
 * effect at the next call. With the root "/emmc", LogDir() gives "/emmc/update/LOG"; nothing is
 * created here.
 */
#pragma once

#include "core/settings.h"

#include <QString>

// The instrument's directories, relocated by the sandbox settings.
inline QString EmmcRoot() { return Settings::emmcRoot(); }
inline QString TempRoot() { return Settings::tempRoot(); }
inline QString UpdateDir() { return EmmcRoot() + QLatin1String("/update"); }
inline QString ScriptDir() { return TempRoot() + QLatin1String("/script"); }
inline QString KernelDir() { return EmmcRoot() + QLatin1String("/kernel"); }
inline QString ServiceDir() { return EmmcRoot() + QLatin1String("/service"); }
inline QString BootDir() { return EmmcRoot() + QLatin1String("/boot"); }
inline QString LogDir() { return UpdateDir() + QLatin1String("/LOG"); }
