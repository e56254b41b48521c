// Bound parameters of a statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarven::database {

using Time = std::chrono::system_clock::time_point;

class ArrayBuilder;

// One bound parameter: its text as sent to the server (values always travel as parameters, never
// inside the SQL) and how the statement log shows it in place of its placeholder.
class Arg {
 public:
  static Arg Null() { return Arg(Kind::kNull, {}); }
  static Arg Text(std::string_view value) { return Arg(Kind::kQuoted, std::string(value)); }
  static Arg Int(int64_t value) { return Arg(Kind::kPlain, std::to_string(value)); }
  static Arg Bool(bool value) { return Arg(Kind::kPlain, value ? "true" : "false"); }
  static Arg At(Time value);
  // A JSON document for a json or jsonb column.
  static Arg Json(std::string json) { return Arg(Kind::kQuoted, std::move(json)); }
  // A text[] value, for conditions like "iccid = ANY($1)": one parameter whatever the length.
  static Arg TextArray(std::span<const std::string> values);

  bool is_null() const { return kind_ == Kind::kNull; }
  // The wire text; meaningless when is_null().
  const std::string& wire() const { return text_; }
  // Appends the value as SQL text for the statement log (NULL, 42, true or a quoted literal), or
  // its first `max_bytes` bytes.
  void AppendLogText(std::string& out, size_t max_bytes) const;
  // The length of the whole log text, found without building it.
  size_t LogTextSize() const;

 private:
  friend class ArrayBuilder;
  enum class Kind { kNull, kPlain, kQuoted };
  Arg(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Builds a one-dimensional array parameter element by element, for statements that take a whole
// column of values in one parameter ("SELECT * FROM unnest($1::bigint[], $2::text[])").
class ArrayBuilder {
 public:
  void AddText(std::string_view value);
  void AddInt(int64_t value);
  void AddBool(bool value) { AddRaw(value ? "t" : "f"); }
  void AddTime(const std::optional<Time>& value);
  void AddNull() { AddRaw("NULL"); }
  // Room for `bytes` more of the array's text, so that a large array is not regrown (and held
  // twice meanwhile) as it is built.
  void Reserve(size_t bytes) { text_.reserve(text_.size() + bytes); }
  Arg Build() &&;

 private:
  void AddRaw(std::string_view element);
  std::string text_ = "{";
};

}  // namespace tarven::database
