#pragma once

// WorkerThread moved to core/, where the package reader can use it too.
#include "core/worker_thread.h"
