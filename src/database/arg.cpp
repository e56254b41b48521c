/*
 * Turns values into the wire text of bound parameters, and that text into SQL literals for the
 * log. Arrays grow in one string that starts as an open brace and is closed by Build. The kind
 * chosen at construction decides whether the log adds quotes; the wire text never has them added.
 */
#include "database/arg.h"

#include <algorithm>

#include "database/time_text.h"

namespace tarven::database {

Arg Arg::At(Time value) {
  return Arg(Kind::kQuoted, FormatTimestamp(value));
}

Arg Arg::TextArray(std::span<const std::string> values) {
  ArrayBuilder array;
  for (const std::string& v : values)
    array.AddText(v);
  return std::move(array).Build();
}

void ArrayBuilder::AddRaw(std::string_view element) {
  // Longer than the opening brace means that an element is already there.
  if (text_.size() > 1) text_ += ',';
  text_ += element;
}

void ArrayBuilder::AddText(std::string_view value) {
  // Every element quoted, so commas, braces, blanks and the word NULL inside a value stay part
  // of that value.
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  for (char c : value) {
    // Inside a quoted element only the quote and the backslash need escaping.
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
}

void ArrayBuilder::AddInt(int64_t value) {
  AddRaw(std::to_string(value));
}

void ArrayBuilder::AddTime(const std::optional<Time>& value) {
  if (value) {
    AddText(FormatTimestamp(*value));
  } else {
    AddNull();
  }
}

Arg ArrayBuilder::Build() && {
  text_ += '}';
  return Arg(Arg::Kind::kQuoted, std::move(text_));
}

void Arg::AppendLogText(std::string& out, size_t max_bytes) const {
  const size_t end = out.size() + max_bytes;
  switch (kind_) {
    case Kind::kNull:
      out.append("NULL", std::min<size_t>(4, max_bytes));
      return;
    case Kind::kPlain:
      out.append(text_, 0, max_bytes);
      return;
    case Kind::kQuoted:
      out += '\'';
      for (size_t i = 0; i < text_.size() && out.size() < end; ++i) {
        // A doubled quote can overrun the limit by one byte, which the resize below cuts: O'Brien
        // with 3 bytes grows to 'O'' and ends as 'O'.
        if (text_[i] == '\'') out += '\'';
        out += text_[i];
      }
      if (out.size() < end) out += '\'';
      if (out.size() > end) out.resize(end);
      return;
  }
}

size_t Arg::LogTextSize() const {
  switch (kind_) {
    case Kind::kNull:
      return 4;
    case Kind::kPlain:
      return text_.size();
    case Kind::kQuoted:
      return text_.size() + 2 + static_cast<size_t>(std::count(text_.begin(), text_.end(), '\''));
  }
  return 0;
}

}  // namespace tarven::database
