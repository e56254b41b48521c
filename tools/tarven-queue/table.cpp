/*
 * Lays rows out as left-aligned text columns, each as wide as its longest cell, counting UTF-8
 * characters rather than bytes.
 */
#include "table.h"

#include <algorithm>

namespace tarven::queue_cli {
namespace {

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t Width(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

}  // namespace

Table::Table(std::vector<std::string> headers) {
  rows_.push_back(std::move(headers));
}

void Table::AddRow(std::vector<std::string> cells) {
  // Pads short rows and drops extra cells, so that Print can use one widths vector for every row.
  cells.resize(rows_.front().size());
  rows_.push_back(std::move(cells));
}

void Table::Print(std::ostream& out) const {
  std::vector<size_t> widths(rows_.front().size(), 0);
  for (const auto& row : rows_) {
    for (size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], Width(row[c]));
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell gets no padding, which avoids adding trailing spaces.
      if (c + 1 < row.size()) line.append(widths[c] - Width(row[c]) + 2, ' ');
    }
    out << line << '\n';
  }
}

std::string Cell(std::string_view text, size_t max) {
  const bool cut = Width(text) > max;
  // With max 60, a longer text keeps 57 characters and gets three dots.
  const size_t keep = cut ? max - std::min<size_t>(max, 3) : max;
  std::string out;
  size_t chars = 0;
  for (const char c : text) {
    // Stopping only at the first byte of a character keeps multi-byte characters whole.
    if (!IsContinuationByte(c) && ++chars > keep) break;
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return cut ? out + "..." : out;
}

}  // namespace tarven::queue_cli
