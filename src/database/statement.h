// A statement as the stores hand it to the data layer.
#pragma once

#include <string>
#include <vector>

#include "database/arg.h"

namespace tarven::database {

struct Statement {
  // SQL with $1, $2, ... placeholders. Each distinct text is prepared once per connection.
  std::string sql;
  std::vector<Arg> args;
  // The statement must return a row: none is the error kRecordNotFound.
  bool must_find = false;
};

// The SQL with every placeholder replaced by its value's log text, for the statement log only.
std::string RenderForLog(const Statement& statement);

}  // namespace tarven::database
