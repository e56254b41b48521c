/*
 * Builds statement text and arguments that the stores share, and runs statements whose rows are
 * dropped. Each placeholder is numbered by the position of its value in the argument list, so text
 * and arguments must be built in step.
 */
#include "store/statement_parts.h"

#include "model/base.h"

namespace tarven::store {

using database::Arg;
using database::Statement;

Status ExecOnly(database::Executor& db, const Context& ctx, const Statement& statement) {
  Result<database::Rows> rows = db.Exec(ctx, statement);
  if (!rows.ok()) return rows.error();
  return Ok();
}

Arg OptionalIdArg(const std::optional<uint64_t>& id) {
  return id ? IdArg(*id) : Arg::Null();
}

Arg OptionalTimeArg(const std::optional<database::Time>& t) {
  return t ? Arg::At(*t) : Arg::Null();
}

// The numbering runs on across rows: 2 columns and 2 rows give ($1,$2),($3,$4), so the caller must
// pass the values row by row, column_count of them for each.
std::string InsertReturningIdSql(std::string_view table, std::string_view columns, int column_count,
                                 int rows) {
  std::string sql = "INSERT INTO ";
  sql.append(table).append(" (").append(columns).append(") VALUES ");
  int n = 0;
  for (int r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (int c = 0; c < column_count; ++c) {
      if (c > 0) sql += ',';
      sql += '$';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  sql += " RETURNING id";
  return sql;
}

model::ScanValue JsonColumn(std::optional<std::string_view> raw) {
  if (!raw) return model::SqlNull{};
  return model::SqlBytes{*raw};
}

Statement ImportTaskStatusUpdate(std::string_view table, uint64_t id, int status,
                                 std::string_view error_message, database::Time now) {
  Statement st;
  st.sql = "UPDATE ";
  st.sql.append(table).append(" SET status = $1, updated_at = $2");
  st.args = {Arg::Int(status), Arg::At(now)};
  // Reusing $2 gives the timestamps of one change the same value and adds no argument, so the
  // error message can stay $3.
  if (status == model::kImportTaskStatusProcessing) st.sql += ", started_at = $2";
  if (status == model::kImportTaskStatusCompleted || status == model::kImportTaskStatusFailed) {
    st.sql += ", completed_at = $2";
  }
  if (!error_message.empty()) {
    st.args.push_back(Arg::Text(error_message));
    st.sql += ", error_message = $3";
  }
  st.args.push_back(IdArg(id));
  // The id is pushed last and takes the current argument count as its number: $3 without an error
  // message, $4 with one.
  st.sql += " WHERE id = $" + std::to_string(st.args.size()) + " AND deleted_at IS NULL";
  return st;
}

}  // namespace tarven::store
