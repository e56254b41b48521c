// Names shared by several modules of the worker.
#pragma once

#include <string>
#include <string_view>

namespace tarven::constants {

// The Redis key of the idempotency lock of a request: "task:lock:" followed by the request
// identifier exactly as received (neither escaped nor trimmed). Every task type that takes the
// lock shares this key space, so two task types with one request identifier share one lock.
std::string RedisTaskLockKey(std::string_view requestID);

}  // namespace tarven::constants
