// Figures of the running process read from /proc (Linux): resident and virtual memory, open and
// allowed file descriptors, threads, CPU time and start time, as tarven_process_* families.
#pragma once

#include <vector>

#include "common/error.h"
#include "metrics/exposition.h"

namespace tarven::metrics {

// Reads /proc/self afresh on every call; fails when /proc cannot be read. Safe from any thread.
Result<std::vector<FamilySnapshot>> ProcessFamilies();

}  // namespace tarven::metrics
