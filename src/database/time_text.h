// Timestamps as PostgreSQL writes and reads them in text form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::database {

// "2024-05-01 02:03:04.123456+00": UTC, microseconds (the column precision).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// Reads a timestamp with time zone as the server writes it in the ISO date style:
// "2024-05-01 10:03:04.5+08", "...+05:30", with or without a fraction of up to six digits.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

}  // namespace tarven::database
