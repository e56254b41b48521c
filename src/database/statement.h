// A statement as the stores hand it to the data layer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/arg.h"

namespace tarven::database {

struct Statement {
  // SQL with $1, $2, ... placeholders. Each distinct text is prepared once per connection.
  std::string sql;
  std::vector<Arg> args;
  // The statement must return a row: none is the error kRecordNotFound.
  bool must_find = false;
};

// How much of a rendered statement the log keeps.
inline constexpr size_t kLogSqlLimit = 2048;

// The SQL with every placeholder replaced by its value's log text, for the statement log only.
// A text longer than kLogSqlLimit bytes is cut there (on a UTF-8 character boundary) and followed
// by "…(N bytes)", N being the whole text's length; the whole text is never built, so logging a
// statement with a huge parameter costs no copy of it.
std::string RenderForLog(const Statement& statement);

// Fails with kStatementError when a parameter holds a NUL byte: parameters travel as C strings,
// so the server would silently get the text cut at the NUL.
Status CheckParameters(const Statement& statement);

// True when every statement's text begins with SELECT. Such statements are taken to change
// nothing, so the data layer may send them again after a connection broke under them; a SELECT
// that changes data through a function must run in a transaction.
bool ReadsOnly(std::span<const Statement> statements);

}  // namespace tarven::database
