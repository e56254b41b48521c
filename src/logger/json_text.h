// The pieces of JSON text that log entries are made of, appended to a caller's buffer without
// any allocation beyond the buffer's own growth.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarven::logger {

// `text` as a quoted JSON string. Quote, backslash, line feed, carriage return and tab get their
// short escapes, other control characters \u00XX, and every byte that is not part of valid UTF-8
// becomes \ufffd; everything else is copied as is.
void AppendJsonString(std::string& out, std::string_view text);

// The characters of `text` as they appear inside a JSON string, without the quotes.
void AppendJsonEscaped(std::string& out, std::string_view text);

void AppendInt(std::string& out, int64_t value);
void AppendUint(std::string& out, uint64_t value);

// The duration in seconds as the shortest decimal that reads back as the same double: 100 ms is
// 0.1, five minutes 300.
void AppendSeconds(std::string& out, std::chrono::nanoseconds value);

}  // namespace tarven::logger
