#pragma once

// The number of CPUs this process may run on (its affinity mask), at least 1.
// Work is spread over threads only when there is more than one.
int availableCores();
