// How long a failed task waits before its next attempt.
#pragma once

#include <chrono>
#include <functional>

#include "common/error.h"
#include "taskq/handler.h"

namespace taskq {

// Given the number of retries so far (0 before the first retry), the error of the attempt that
// just failed and the task, the delay before the next attempt.
using RetryDelayFunc =
    std::function<std::chrono::nanoseconds(int retried, const tarven::Error& error, const Task&)>;

// n^4 + 15 + r * (n + 1) seconds, for n retries so far and a given r (0..29). n is capped at
// 1000 (about 31,700 years), so the result never overflows.
std::chrono::seconds RetryDelayFor(int n, int r);

// RetryDelayFor(n, r) with r drawn uniformly from 0..29.
std::chrono::nanoseconds DefaultRetryDelay(int retried, const tarven::Error& error,
                                           const Task& task);

}  // namespace taskq
