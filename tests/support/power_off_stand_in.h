#pragma once

#include <QString>

class Sandbox;

// A "power_offd" stand-in in the sandbox's bin/ that appends its arguments
// (one line a call) to a record file, named with "-f" in
// VEX_POWER_OFF_COMMAND. Returns the record's path: no file until a call.
QString addPowerOffStandIn(Sandbox &sandbox);
