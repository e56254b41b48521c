// A plain-text table with a header row and columns padded to their widest cell.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarven::queue_cli {

class Table {
 public:
  explicit Table(std::vector<std::string> headers);

  // A row with one cell per header; missing cells are empty.
  void AddRow(std::vector<std::string> cells);
  // Columns are separated by two spaces; widths count UTF-8 characters, not bytes.
  void Print(std::ostream& out) const;

 private:
  std::vector<std::vector<std::string>> rows_;  // the header first
};

// `text` cut to at most `max` characters (UTF-8), with "..." in place of what was cut, and
// control characters (line breaks in payloads, ...) shown as spaces.
std::string Cell(std::string_view text, size_t max = 40);

}  // namespace tarven::queue_cli
