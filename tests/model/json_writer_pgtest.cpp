// What the JSON writer produces is accepted by a real PostgreSQL jsonb column, whatever bytes the
// rows of an import file held, and reads back as the text with each refused byte replaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/pg_test_db.h"
#include "model/json_list.h"

namespace tarven::model {
namespace {

using namespace std::string_literals;

TEST(JsonWriterPgTest, JsonbTakesEveryStringTheWriterWrites) {
  TARVEN_REQUIRE_POSTGRES();
  auto db = database::InitPostgreSQL(testing::TestDatabaseConfig(), logger::Logger());
  ASSERT_TRUE(db.ok()) << db.error().message();
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"abc\0def"s, "abc" + kReplacement + "def"},
      {"\0"s, kReplacement},
      {"bad \xFF\xFE end", "bad " + kReplacement + kReplacement + " end"},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"ctl \x01\x1F\x7F\t\n", "ctl \x01\x1F\x7F\t\n"},
      {"<&> \xE2\x80\xA8 卡号", "<&> \xE2\x80\xA8 卡号"},
  };
  for (const Case& c : cases) {
    ImportResultItems items{std::vector<ImportResultItem>{{7, c.in, c.in, "原因"}}};
    const std::vector<std::string> stored =
        testing::FirstColumn(**db, Context::Background(), "SELECT ($1::jsonb)->0->>'iccid'",
                             {database::Arg::Json(items.Value())});
    ASSERT_EQ(stored.size(), 1u) << items.Value();
    EXPECT_EQ(stored[0], c.stored) << items.Value();
  }
}

}  // namespace
}  // namespace tarven::model
