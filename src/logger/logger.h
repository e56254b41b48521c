// The structured application and access loggers.
//
// A Logger is a cheap, copyable handle; copies share one sink. A default-constructed Logger
// discards every entry. Logging calls are safe from any thread. Entries below the logger's level
// are dropped before anything is formatted or allocated, so a call like
//   log.Debug("SQL 查询", {logger::String("sql", sql), logger::Int("rows", n)});
// costs a comparison when Debug is off. Field values are borrowed for the duration of the call
// only: a Field never owns its value.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarven::logger {

enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// "debug", "info", "warn", "error" (exact, case-sensitive); anything else gives Info.
Level ParseLevel(std::string_view text);

// One typed key/value of an entry. Build fields with the functions below.
class Field {
 public:
  enum class Kind : uint8_t { kString, kInt, kUint, kBool, kDuration, kError, kRawJson };

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_; }
  std::string_view string_value() const { return str_; }  // kString, kRawJson
  int64_t int_value() const { return int_; }              // kInt; kDuration in nanoseconds
  uint64_t uint_value() const { return uint_; }           // kUint
  bool bool_value() const { return bool_; }               // kBool
  const Error* error_value() const { return err_; }       // kError

 private:
  friend Field String(std::string_view, std::string_view);
  friend Field Int(std::string_view, int64_t);
  friend Field Uint(std::string_view, uint64_t);
  friend Field Bool(std::string_view, bool);
  friend Field Duration(std::string_view, std::chrono::nanoseconds);
  friend Field Err(const Error&);
  friend Field NamedErr(std::string_view, const Error&);
  friend Field RawJson(std::string_view, std::string_view);
  Field(std::string_view key, Kind kind) : key_(key), kind_(kind) {}

  std::string_view key_;
  Kind kind_;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string_view str_;
  const Error* err_ = nullptr;
};

inline Field String(std::string_view key, std::string_view value) {
  Field f(key, Field::Kind::kString);
  f.str_ = value;
  return f;
}
inline Field Int(std::string_view key, int64_t value) {
  Field f(key, Field::Kind::kInt);
  f.int_ = value;
  return f;
}
inline Field Uint(std::string_view key, uint64_t value) {
  Field f(key, Field::Kind::kUint);
  f.uint_ = value;
  return f;
}
inline Field Bool(std::string_view key, bool value) {
  Field f(key, Field::Kind::kBool);
  f.bool_ = value;
  return f;
}
// Written as seconds with a fraction (100 ms as 0.1, five minutes as 300).
inline Field Duration(std::string_view key, std::chrono::nanoseconds value) {
  Field f(key, Field::Kind::kDuration);
  f.int_ = value.count();
  return f;
}
// The error's text under the key "error".
inline Field Err(const Error& error) {
  Field f("error", Field::Kind::kError);
  f.err_ = &error;
  return f;
}
inline Field NamedErr(std::string_view key, const Error& error) {
  Field f(key, Field::Kind::kError);
  f.err_ = &error;
  return f;
}
// An already encoded JSON value (an object, an array), written as it stands.
inline Field RawJson(std::string_view key, std::string_view json) {
  Field f(key, Field::Kind::kRawJson);
  f.str_ = json;
  return f;
}

class Core;  // the sink behind a Logger; defined by the implementation

class Logger {
 public:
  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<Core> core);

  bool Enabled(Level level) const { return core_ != nullptr && level >= min_level_; }

  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (Enabled(Level::kDebug)) Write(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (Enabled(Level::kWarn)) Write(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (Enabled(Level::kError)) Write(Level::kError, msg, fields, loc);
  }
  // Writes the entry, flushes, and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const;

  // Writes at `level` (used by adapters that pick the level at run time).
  void Log(Level level, std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) const {
    if (Enabled(level)) Write(level, msg, fields, loc);
  }

  // Flushes what the sinks buffer (the standard-output copy in development form).
  Status Sync() const;

 private:
  void Write(Level level, std::string_view msg, Fields fields, const Loc& loc) const;

  std::shared_ptr<Core> core_;
  Level min_level_ = Level::kFatal;
};

}  // namespace tarven::logger
