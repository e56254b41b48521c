/*
 * Converts the text columns of one result row into C++ fields, left to right. The ReadOne
 * overloads take their text from Raw, which moves the shared column counter, and the converting
 * ones report bad text through Fail, which sets status_. Once status_ is an error Raw yields
 * nothing, so later fields get their empty values and the first error is kept.
 */
#include "database/row_reader.h"

#include <charconv>

#include "database/time_text.h"

namespace tarven::database {

std::optional<std::string_view> RowReader::Raw() {
  // The counter moves before any check, so a NULL still uses up its column; Fail relies on this
  // when it names column_ - 1.
  const int column = column_++;
  if (!status_.ok()) return std::nullopt;
  if (column >= rows_.columns()) {
    status_ = Error("row has no column " + std::to_string(column));
    return std::nullopt;
  }
  if (rows_.IsNull(row_, column)) return std::nullopt;
  return rows_.Text(row_, column);
}

void RowReader::Fail(std::string_view what, std::string_view text) {
  status_ = Error("column " + std::to_string(column_ - 1) + ": invalid " + std::string(what) +
                  " \"" + std::string(text) + "\"");
}

template <class T>
void RowReader::ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x";
  // a value too large for T shows up in ec.
  if (ec != std::errc() || end != text.data() + text.size()) Fail("number", text);
}

template <class T>
void RowReader::ReadNumber(T& out) {
  out = 0;
  if (const std::optional<std::string_view> text = Raw()) ParseNumber(*text, out);
}

void RowReader::ReadOne(int& out) {
  ReadNumber(out);
}

void RowReader::ReadOne(int64_t& out) {
  ReadNumber(out);
}

void RowReader::ReadOne(uint64_t& out) {
  ReadNumber(out);
}

void RowReader::ReadOne(std::string& out) {
  out = Raw().value_or("");
}

void RowReader::ReadOne(bool& out) {
  const std::optional<std::string_view> text = Raw();
  // An empty optional never equals "t", so NULL reads as false.
  out = text == "t";
  if (text && *text != "t" && *text != "f") Fail("boolean", *text);
}

void RowReader::ReadOne(std::optional<uint64_t>& out) {
  out.reset();
  if (const std::optional<std::string_view> text = Raw()) ParseNumber(*text, out.emplace());
}

void RowReader::ReadOne(std::optional<Time>& out) {
  out.reset();
  const std::optional<std::string_view> text = Raw();
  if (!text) return;
  Result<Time> t = ParseTimestamp(*text);
  if (t.ok()) {
    out = *t;
  } else {
    Fail("timestamp", *text);
  }
}

}  // namespace tarven::database
