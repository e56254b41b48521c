/*
 * Computes the growing, randomised wait before a retry.
 */
#include "taskq/retry_delay.h"

#include <algorithm>
#include <random>

namespace taskq {

// A negative n counts as 0. For n = 2 and r = 10 the delay is 16 + 15 + 30 = 61 seconds.
std::chrono::seconds RetryDelayFor(int n, int r) {
  const int64_t m = std::clamp(n, 0, 1000);
  return std::chrono::seconds(m * m * m * m + 15 + static_cast<int64_t>(r) * (m + 1));
}

std::chrono::nanoseconds DefaultRetryDelay(int retried, const tarven::Error& /*error*/,
                                           const Task& /*task*/) {
  thread_local std::mt19937 rng(std::random_device{}());
  return RetryDelayFor(retried, std::uniform_int_distribution<int>(0, 29)(rng));
}

}  // namespace taskq
