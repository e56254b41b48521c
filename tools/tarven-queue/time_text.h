// Points in time as text: RFC 3339 in and out ("2026-03-01T08:30:00Z", "...T16:30:00.5+08:00").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::queue_cli {

using SysTime = std::chrono::system_clock::time_point;

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" in lower case are
// accepted too. The fraction keeps up to millisecond precision. Anything else fails.
Result<SysTime> ParseRfc3339(std::string_view text);

// Writes `t` in UTC with milliseconds: "2026-03-01T08:30:00.000Z".
std::string FormatRfc3339(SysTime t);

}  // namespace tarven::queue_cli
