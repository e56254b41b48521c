// Duration text as the platform writes it in configuration: "300ms", "1h30m", "1.5h", "-2s".
//
// The text form is the one shared with the platform's other programs, so both directions follow
// it exactly: ParseDuration accepts what they write, and FormatDuration produces what they print.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven {

// Parses an optionally signed sequence of decimal numbers (fractions allowed), each followed by a
// unit out of "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h". "0" alone is zero. A
// number without a unit, an unknown unit, an empty text and a value beyond the range of
// std::chrono::nanoseconds fail.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration in its compact form: "1h0m0s", "5m1s", "1.5s", "500ms", "1.5µs", "10ns";
// zero is "0s"; a negative duration has a leading "-". ParseDuration reads the result back.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tarven
