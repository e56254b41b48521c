// Weakly typed decoding of configuration values. Every value arrives as text (environment
// variables always, YAML scalars as written), so each field type has one text form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarven::config {

// A signed 64-bit integer, optionally signed, with base detection: "0x"/"0X" hexadecimal, a
// leading "0" octal, otherwise decimal. Anything else, or a value out of range, fails.
Result<int64_t> DecodeInteger(std::string_view text);

// "1", "t", "T", "true", "TRUE", "True" are true; "0", "f", "F", "false", "FALSE", "False" false;
// anything else fails.
Result<bool> DecodeBoolean(std::string_view text);

// Concurrency limits per task type: comma-separated "type=limit" entries, blanks around each part
// ignored, e.g. "iot_card:import=2, device:import=2"; empty or blank text: none. Each limit is an
// integer (as DecodeInteger) of at least 1; a type may appear once.
Result<std::map<std::string, int64_t>> DecodeTypeLimits(std::string_view text);

// Comma-separated "host:port" entries, blanks around each ignored, e.g. "10.0.0.1:7000,
// 10.0.0.2:7000"; empty or blank text: none. Each needs a host and a decimal port of 1 to 65535.
Result<std::vector<std::string>> DecodeAddressList(std::string_view text);

}  // namespace tarven::config
