// Typed reading of one result row, column after column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/arg.h"
#include "database/rows.h"

namespace tarven::database {

// Reads the columns of one row in order. A NULL reads as the empty string, 0 or false for plain
// fields and as none for optional ones. The first value that does not convert makes status() an
// error; later reads do nothing.
class RowReader {
 public:
  RowReader(const Rows& rows, int row) : rows_(rows), row_(row) {}

  template <class... Fields>
  Status Read(Fields&... fields) {
    (ReadOne(fields), ...);
    return status_;
  }

  // The next column's text, or none for NULL.
  std::optional<std::string_view> Raw();

 private:
  void ReadOne(std::string& out);
  void ReadOne(int& out);
  void ReadOne(int64_t& out);
  void ReadOne(uint64_t& out);
  void ReadOne(bool& out);
  void ReadOne(std::optional<uint64_t>& out);
  void ReadOne(std::optional<Time>& out);
  template <class T>
  void ParseNumber(std::string_view text, T& out);
  template <class T>
  void ReadNumber(T& out);
  void Fail(std::string_view what, std::string_view text);

  const Rows& rows_;
  int row_;
  int column_ = 0;
  Status status_;
};

}  // namespace tarven::database
