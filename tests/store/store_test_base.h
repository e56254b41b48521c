// What the store tests share: a handle on the test database whose statement log they can read,
// and a few raw statements to set rows up the way the platform's API service would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/log_capture.h"
#include "database/pg_test_db.h"
#include "database/postgres.h"

namespace tarven::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_POSTGRES();
    Result<std::shared_ptr<database::DB>> db =
        database::InitPostgreSQL(testing::TestDatabaseConfig(), capture_.log);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    prefix_ = testing::RandomPrefix();
  }

  // Runs a statement that must succeed; returns the first column of every row.
  std::vector<std::string> Sql(const std::string& sql, std::vector<database::Arg> args = {}) {
    return testing::FirstColumn(*db_, ctx_, sql, std::move(args));
  }
  std::string SqlValue(const std::string& sql, std::vector<database::Arg> args = {}) {
    std::vector<std::string> v = Sql(sql, std::move(args));
    return v.empty() ? "<none>" : v[0];
  }

  // Statements the data layer logged since the last call (their "sql" fields).
  std::vector<std::string> TakeLoggedStatements() {
    std::vector<std::string> out;
    for (const auto& e : capture_.sink->Entries()) {
      if (e.contains("sql")) out.push_back(e["sql"].get<std::string>());
    }
    capture_.sink->Clear();
    return out;
  }

  testing::CapturedLog capture_;
  std::shared_ptr<database::DB> db_;
  std::string prefix_;  // unique per test: keeps its rows apart from concurrent tests
  Context ctx_ = Context::Background();
};

}  // namespace tarven::store
