/*
 * Installs a shell script that logs its arguments and names it by its full path, so finding it
 * does not depend on PATH.
 */
#include "support/power_off_stand_in.h"

#include "support/sandbox.h"

QString addPowerOffStandIn(Sandbox &sandbox)
{
    const QString record = sandbox.path(QStringLiteral("power_off_calls"));
    sandbox.addStandIn(QStringLiteral("power_offd"), QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(record));
    sandbox.setEnv("VEX_POWER_OFF_COMMAND", sandbox.binDir() + QStringLiteral("/power_offd -f"));
    return record;
}
