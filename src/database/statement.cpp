/*
 * Writes a statement's arguments into its SQL in one left-to-right pass, giving text for the log.
 */
#include "database/statement.h"

namespace tarven::database {

std::string RenderForLog(const Statement& statement) {
  const std::string& sql = statement.sql;
  std::string out;
  out.reserve(sql.size() + 16 * statement.args.size());
  for (size_t i = 0; i < sql.size();) {
    size_t end = i + 1;
    size_t number = 0;
    if (sql[i] == '$') {
      while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
        number = number * 10 + size_t(sql[end] - '0');
        ++end;
      }
    }
    // All digits are taken first, so $10 never reads as $1 followed by 0. Without a matching
    // argument, as for $3 with two, the '$' is copied unchanged.
    if (number >= 1 && number <= statement.args.size()) {
      statement.args[number - 1].AppendLogText(out);
      i = end;
    } else {
      out += sql[i];
      ++i;
    }
  }
  return out;
}

}  // namespace tarven::database
