#pragma once

// Test fixtures build packages with the packaging tool's own writer.
#include "tools/package_writer.h"
