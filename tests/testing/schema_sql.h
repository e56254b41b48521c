// The SQL of db/schema.sql for tests that load the schema through libpq rather than psql: the
// files it includes with psql's "\ir <file>" (the worker's migrations) are written in its place.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarven::testing {

inline std::string SchemaSql(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream sql;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("\\ir ", 0) == 0) {
      sql << SchemaSql(path.parent_path() / line.substr(4));
    } else {
      sql << line << '\n';
    }
  }
  return sql.str();
}

}  // namespace tarven::testing
