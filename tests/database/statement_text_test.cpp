/*
 * Pins down, with fixed tables of input and expected output, the text form of statements for the
 * log, the check for read-only batches, and the conversion of timestamps to and from the server's
 * text. The tests need no server: they build Statement values or strings in memory and compare
 * results. They share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/statement.h"
#include "database/time_text.h"

namespace tarven::database {
namespace {

using std::chrono::system_clock;

TEST(RenderForLog, InlinesEachValueInPlaceOfItsPlaceholder) {
  std::vector<Arg> args;
  // Ten arguments make a two-digit placeholder possible: $10 must give 1000, not the value of $1
  // followed by a 0. $11 and $0 have no argument and stay as written.
  for (int i = 1; i <= 10; ++i)
    args.push_back(Arg::Int(i * 100));
  args[0] = Arg::Text("it's");
  args[1] = Arg::Null();
  args[2] = Arg::Bool(true);
  const std::vector<std::string> list = {"a", "b\"c", "d,e"};
  args[3] = Arg::TextArray(list);
  const Statement st{"SELECT $1, $2, $3 WHERE x = ANY($4) AND y IN ($10, $9) AND z = $11 -- $0",
                     args};
  EXPECT_EQ(RenderForLog(st),
            R"(SELECT 'it''s', NULL, true WHERE x = ANY('{"a","b\"c","d,e"}') AND y IN (1000, 900))"
            " AND z = $11 -- $0");
}

TEST(RenderForLog, KeepsTheFirstTwoKiBOnACharacterBoundaryAndTellsTheWholeLength) {
  const std::string a2047(2047, 'a');
  // A card-list update: a JSON document with quotes, which the log doubles.
  std::string json = "[";
  for (int i = 0; i < 2000; ++i)
    json += "{\"iccid\":\"8986" + std::to_string(1000000 + i) + "\",\"note\":\"it's\"},";
  // Overwrites the comma left by the last item, so the array closes properly.
  json.back() = ']';
  std::string quoted;
  for (char c : json)
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  // The log's byte count is that of the rendered text, doubled quotes included, not of the raw
  // JSON.
  const std::string update_full = "UPDATE t SET card_list = '" + quoted + "' WHERE id = 7";
  struct Case {
    const char* name;
    Statement statement;
    std::string want;
  };
  // The limit is 2048 bytes. "é" takes two, so after 2047 bytes it would be split and is dropped.
  // In the value case, "SELECT '" takes 8 bytes, leaving 2040 for the value; the whole is 8 + 2047
  // + 1 = 2056.
  const Case cases[] = {
      {"exactly the limit", {a2047 + "b", {}}, a2047 + "b"},
      {"one byte over", {a2047 + "bc", {}}, a2047 + "b…(2049 bytes)"},
      {"a character across the limit is left out whole",
       {a2047 + "é", {}},
       a2047 + "…(2049 bytes)"},
      {"a value across the limit",
       {"SELECT $1", {Arg::Text(a2047)}},
       "SELECT '" + a2047.substr(0, 2040) + "…(2056 bytes)"},
      {"a huge parameter",
       {"UPDATE t SET card_list = $1 WHERE id = $2", {Arg::Json(json), Arg::Int(7)}},
       update_full.substr(0, 2048) + "…(" + std::to_string(update_full.size()) + " bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderForLog(c.statement), c.want) << c.name;
  }
}

TEST(ReadsOnly, OnlyStatementsThatAllBeginWithSelect) {
  // Leading space and letter case don't matter, but SELECT must be a whole word. A WITH is refused
  // even when it ends in a SELECT, since it can hide a DELETE.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"SELECT 1"}, true},
      {{"  \n select x FROM t", "SELECT 2"}, true},
      {{"SELECT 1", "INSERT INTO t VALUES (1)"}, false},
      {{"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"}, false},
      {{"UPDATE t SET v = 1"}, false},
      {{"SELECTION"}, false},
  };
  for (const auto& [texts, want] : cases) {
    std::vector<Statement> statements;
    for (const std::string& sql : texts)
      statements.push_back(Statement{sql, {}});
    EXPECT_EQ(ReadsOnly(statements), want) << texts.front();
  }
}

TEST(TimestampText, ParsesWhatTheServerWrites) {
  const auto utc = [](int h, int m, int s, int us) {
    using namespace std::chrono;
    return system_clock::time_point(sys_days(2024y / 5 / 1) + hours(h) + minutes(m) + seconds(s) +
                                    microseconds(us));
  };
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 07:33:04 less 5:30 is 02:03:04, and 23:03:04 plus 3
  // hours crosses into 1 May. A fraction is scaled by its digits, so .5 is 500000 microseconds.
  const std::vector<Case> cases = {
      {"2024-05-01 10:03:04+08", utc(2, 3, 4, 0)},
      {"2024-05-01 10:03:04.5+08", utc(2, 3, 4, 500000)},
      {"2024-05-01 10:03:04.123456+08", utc(2, 3, 4, 123456)},
      {"2024-05-01 07:33:04+05:30", utc(2, 3, 4, 0)},
      {"2024-04-30 23:03:04-03", utc(2, 3, 4, 0)},
  };
  for (const Case& c : cases) {
    Result<system_clock::time_point> t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // A time without an offset is refused rather than assumed to be in some zone.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:03:04", "2024-13-01 10:03:04+08",
                          "2024-05-01 10:03:04.+08", "2024-05-01 10:03:04+08x", "infinity"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
}

TEST(TimestampText, FormatReadsBackToTheSameMicrosecond) {
  // The clock may tick finer than a microsecond; without the floor, the final equality could fail
  // on digits the text doesn't carry.
  const auto t = std::chrono::floor<std::chrono::microseconds>(system_clock::now());
  const std::string text = FormatTimestamp(t);
  EXPECT_EQ(text.substr(text.size() - 3), "+00");
  Result<system_clock::time_point> back = ParseTimestamp(text);
  ASSERT_TRUE(back.ok()) << text;
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace tarven::database
