// The two line forms of a log entry: one JSON object per line, or the tab-separated console form
// of development mode.
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "logger/log_time.h"
#include "logger/logger.h"

namespace tarven::logger {

struct Entry {
  Level level = Level::kInfo;
  Clock::time_point time;
  const std::source_location* caller = nullptr;  // no caller part when null
  std::string_view message;
  std::span<const Field> fields;
  std::string_view stack_trace;  // no stack trace part when empty
};

enum class Encoding { kJson, kConsole };

// Appends the entry, ending in a line feed, to `out`.
//
// JSON: {"level":…,"time":…,"caller":…,"msg":…,<fields in order>,"stacktrace":…}.
// Console: time TAB level TAB caller TAB msg [TAB {fields}] [LF stack trace] LF, with the level's
// colour sequence as raw bytes and the message and stack trace unescaped.
void EncodeEntry(Encoding encoding, const Entry& entry, std::string& out);

// "dir/file.cpp:42": the last directory and the file name of `loc` (escaped as inside a JSON
// string), "undefined" when unknown.
void AppendCaller(std::string& out, const std::source_location& loc);

// The level's capital name inside its ANSI colour sequence, e.g. ESC[34mINFO ESC[0m.
std::string_view ColoredLevelName(Level level);

}  // namespace tarven::logger
