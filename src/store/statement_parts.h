// Pieces that several stores build their statements from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/arg.h"
#include "database/db.h"
#include "database/rows.h"
#include "database/statement.h"
#include "model/json_list.h"

namespace tarven::store {

// Runs a statement whose rows do not matter.
Status ExecOnly(database::Executor& db, const Context& ctx, const database::Statement& statement);

// Identifiers travel as bigint; the ids of the schema stay far below 2^63.
inline database::Arg IdArg(uint64_t id) {
  return database::Arg::Int(static_cast<int64_t>(id));
}
database::Arg OptionalIdArg(const std::optional<uint64_t>& id);
database::Arg OptionalTimeArg(const std::optional<database::Time>& t);

// "INSERT INTO table (columns) VALUES ($1, ...), ... RETURNING id" for `rows` rows of
// `column_count` values each.
std::string InsertReturningIdSql(std::string_view table, std::string_view columns, int column_count,
                                 int rows);

// A jsonb column as Scan receives it.
model::ScanValue JsonColumn(std::optional<std::string_view> raw);

// The status change of a card or device import job: status and updated_at always, started_at
// when it becomes processing (2), completed_at when it ends (3 or 4), error_message when one is
// given (an empty one keeps the previous text). Live rows only.
database::Statement ImportTaskStatusUpdate(std::string_view table, uint64_t id, int status,
                                           std::string_view error_message, database::Time now);

}  // namespace tarven::store
