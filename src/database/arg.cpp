/*
 * Turns values into the text of statement parameters and of log output. ArrayBuilder grows one
 * PostgreSQL array literal in text_, which starts as an opening brace; Build adds the closing one
 * and moves the text into a quoted Arg. AppendLogText renders a finished Arg for the statement
 * log.
 */
#include "database/arg.h"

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
  // A length above 1 means an element already follows the opening brace, so 1 and 2 give {1,2}.
  if (text_.size() > 1) text_ += ',';
  text_ += element;
}

void ArrayBuilder::AddText(std::string_view value) {
  // Every element quoted, so commas, braces, blanks and the word NULL inside a value stay part
  // of that value.
  if (text_.size() > 1) text_ += ',';
  text_ += '"';
  for (char c : value) {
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

void Arg::AppendLogText(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "NULL";
      return;
    case Kind::kPlain:
      out += text_;
      return;
    case Kind::kQuoted:
      out += '\'';
      for (char c : text_) {
        // Quotes are doubled as in an SQL literal: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return;
  }
}

}  // namespace tarven::database
