/*
 * Owns one libpq result and exposes its rows, counts and command tag. The counts and the tag also
 * work on a default-constructed Rows, giving 0 or empty text, while IsNull and Text expect a row
 * and column within size() and columns().
 */
#include "database/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace tarven::database {

Rows::Rows(pg_result* result) : result_(result) {}

void Rows::Clear::operator()(pg_result* r) const {
  PQclear(r);
}

int Rows::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

int Rows::columns() const {
  return result_ ? PQnfields(result_.get()) : 0;
}

bool Rows::IsNull(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Rows::Text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

std::string_view Rows::command_tag() const {
  return result_ ? PQcmdStatus(result_.get()) : "";
}

int64_t Rows::affected() const {
  if (!result_) return 0;
  // A statement with a RETURNING clause also ends here, counted by the rows it returned.
  if (PQresultStatus(result_.get()) == PGRES_TUPLES_OK) return PQntuples(result_.get());
  const char* text = PQcmdTuples(result_.get());
  int64_t n = 0;
  // For a command without a count libpq gives an empty string, which leaves n at 0.
  std::from_chars(text, text + std::strlen(text), n);
  return n;
}

}  // namespace tarven::database
