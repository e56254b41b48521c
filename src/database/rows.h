// The outcome of one statement: the rows it returned and the number of rows it affected.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

extern "C" {
struct pg_result;
}

namespace tarven::database {
namespace detail {
class PgConn;
}

// Owns the server's result. Values are in text form; Text() of a NULL is empty. Movable, not
// copyable; views returned by Text() live as long as the Rows.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* result);

  int size() const;     // rows returned
  int columns() const;  // columns per row
  bool IsNull(int row, int column) const;
  std::string_view Text(int row, int column) const;
  // Rows inserted, updated or deleted (or returned, for a SELECT).
  int64_t affected() const;
  // The command tag the server sent ("INSERT 0 3", "COMMIT", "ROLLBACK").
  std::string_view command_tag() const;

 private:
  friend class detail::PgConn;
  pg_result* raw() const { return result_.get(); }

  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

}  // namespace tarven::database
