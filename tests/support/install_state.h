#pragma once

// Empties the process-wide tables an installation fills: the conditions,
// the bytes to process, and the partitions' write requests and required space.
void resetInstallState();
