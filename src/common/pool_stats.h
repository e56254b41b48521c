// What a connection pool reports about itself, read at scrape time by the metrics page. The
// figures are one consistent snapshot of the pool (taken under its lock); the wait figures only
// grow.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarven {

struct PoolStats {
  int64_t max_open = 0;                // the configured size
  int64_t in_use = 0;                  // lent out, or being opened for a caller
  int64_t idle = 0;                    // open and kept for the next caller
  int64_t waits = 0;                   // checkouts that found no free connection and waited
  std::chrono::nanoseconds waited{0};  // the time those checkouts spent waiting
};

}  // namespace tarven
