/*
 * Lists stored in JSON columns are checked in both directions: Value turns a list into text for
 * the database, and Scan fills a list from a column value. Writing must yield valid JSON for any
 * bytes in the strings, and reading must accept the layout that jsonb hands back. A failed or
 * ignored Scan leaves the earlier list as it was. PackedCardList is tested on its own, as plain
 * storage that does no escaping.
 */
#include "model/json_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarven::model {
namespace {

TEST(JsonListValue, WritesCompactJsonWithFieldsInDeclaredOrder) {
  struct Case {
    const char* name;
    ImportResultItems items;
    std::string want;
  };
  // A list that is absent and one that is present but empty both give "[]", so the column receives
  // an array in either case. For import results an empty msisdn drops the whole key.
  const std::vector<Case> cases = {
      {"absent", {}, "[]"},
      {"empty", {std::vector<ImportResultItem>{}}, "[]"},
      {"with msisdn",
       {std::vector<ImportResultItem>{{3, "8986001", "13800000000", "ICCID 已存在"}}},
       R"([{"line":3,"iccid":"8986001","msisdn":"13800000000","reason":"ICCID 已存在"}])"},
      {"empty msisdn left out",
       {std::vector<ImportResultItem>{{1, "DEV-1", "", "a"}, {2, "DEV-2", "", "b"}}},
       R"([{"line":1,"iccid":"DEV-1","reason":"a"},{"line":2,"iccid":"DEV-2","reason":"b"}])"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.items.Value(), c.want) << c.name;
}

TEST(JsonListValue, CardItemKeepsEmptyMsisdn) {
  // Unlike an import result, a card writes the msisdn key even when it is empty.
  CardListJSON cards{std::vector<CardItem>{{"89860012345678901234", ""}}};
  EXPECT_EQ(cards.Value(), R"([{"iccid":"89860012345678901234","msisdn":""}])");
}

TEST(JsonListValue, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      {"q\"b\\", R"(q\"b\\)"},
      {"l\nr\rt\t\x01", R"(l\nr\rt\t\u0001)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"ok \xE4\xB8\xAD", "ok \xE4\xB8\xAD"},     // valid UTF-8 is copied
      {"bad \xFF end", R"(bad \ufffd end)"},      // invalid byte
      {"\xE4\xB8", R"(\ufffd\ufffd)"},            // truncated sequence
      {"\xC0\xAF", R"(\ufffd\ufffd)"},            // overlong form
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // surrogate
      // jsonb refuses the escape \u0000, so a NUL byte is replaced like an invalid byte.
      {std::string("abc\0def", 7), R"(abc\ufffddef)"},
      {std::string("\0\x1F\x7F", 3), "\\ufffd\\u001f\x7F"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // four-byte character copied
  };
  // The input travels as an iccid through the whole list writer, so the wanted text is wrapped in
  // the fixed parts of a one-card array.
  for (const Case& c : cases) {
    CardListJSON cards{std::vector<CardItem>{{c.in, ""}}};
    EXPECT_EQ(cards.Value(), R"([{"iccid":")" + c.want + R"(","msisdn":""}])") << c.in;
  }
}

// The packed card list gives back every card as it was added, empty values included.
TEST(PackedCardList, HoldsCardsAsAdded) {
  PackedCardList packed;
  EXPECT_TRUE(packed.empty());

  // The values would change if they were escaped or repaired on the way: the \xFF byte must come
  // back as itself and not as a replacement character. The pair of empty strings checks that an
  // item without any bytes still takes up a place.
  const std::vector<CardItem> items = {{"89860012345678901234", "13800000001"},
                                       {"", ""},
                                       {"<a>&\"b\\", "l\nr\xE2\x80\xA8"},
                                       {"bad \xFF", "\xE4\xB8\xAD"},
                                       {"x", ""}};
  for (const CardItem& item : items)
    packed.Add(item.iccid, item.msisdn);
  ASSERT_EQ(packed.size(), items.size());
  // Reading starts after the last Add, so earlier items must have survived the growth of the
  // storage.
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(packed[i].iccid, items[i].iccid) << i;
    EXPECT_EQ(packed[i].msisdn, items[i].msisdn) << i;
  }
}

TEST(JsonListScan, ReadsColumnValues) {
  ImportResultItems items;
  // SQL NULL and the JSON text null differ: the first gives a list that is present and empty, the
  // second a list that is absent.
  ASSERT_TRUE(items.Scan(SqlNull{}).ok());
  ASSERT_TRUE(items.items.has_value());
  EXPECT_TRUE(items.items->empty());

  ASSERT_TRUE(items.Scan(SqlBytes{"null"}).ok());
  EXPECT_FALSE(items.items.has_value());

  // jsonb comes back with blanks and its own key order; keys match without regard to case and
  // unknown keys are ignored.
  ASSERT_TRUE(items
                  .Scan(SqlBytes{R"([{"line": 7, "ICCID": "X1", "Reason": "r", "extra": [1]},
                                    {"msisdn": "138"}, null])"})
                  .ok());
  ASSERT_TRUE(items.items.has_value());
  // The null element is not skipped; it becomes an item with default fields, which makes three.
  ASSERT_EQ(items.items->size(), 3u);
  const ImportResultItem& first = (*items.items)[0];
  EXPECT_EQ(first.line, 7);
  EXPECT_EQ(first.iccid, "X1");
  EXPECT_EQ(first.reason, "r");
  EXPECT_EQ(first.msisdn, "");
  EXPECT_EQ((*items.items)[1].msisdn, "138");
  EXPECT_EQ((*items.items)[1].line, 0);
  EXPECT_EQ((*items.items)[2].iccid, "");
}

TEST(JsonListScan, IgnoresValuesThatAreNotBytes) {
  // Decoding the string "[]" would empty the list, so the surviving card proves that a value of
  // another type is passed over, although Scan reports success.
  CardListJSON cards{std::vector<CardItem>{{"keep", "me"}}};
  for (const ScanValue& v : {ScanValue(std::string_view("[]")), ScanValue(int64_t{5}),
                             ScanValue(2.5), ScanValue(true)}) {
    ASSERT_TRUE(cards.Scan(v).ok());
    ASSERT_TRUE(cards.items.has_value());
    ASSERT_EQ(cards.items->size(), 1u);
    EXPECT_EQ((*cards.items)[0].iccid, "keep");
  }
}

TEST(JsonListScan, RejectsWhatDoesNotDecodeAndKeepsTheList) {
  // The rows cover a wrong outer type, wrong elements, wrong field types, a fraction for an
  // integer, text that is cut off and empty text.
  const std::vector<std::string> bad = {
      R"({"iccid":"x"})",  R"("text")",        "[1,2]", R"([{"line":"7"}])",
      R"([{"line":1.5}])", R"([{"iccid":5}])", "[{",    ""};
  for (const std::string& text : bad) {
    // A new list for each text keeps one row's damage from affecting the next.
    ImportResultItems items{std::vector<ImportResultItem>{{1, "keep", "", ""}}};
    Status s = items.Scan(SqlBytes{text});
    EXPECT_FALSE(s.ok()) << text;
    ASSERT_TRUE(items.items.has_value()) << text;
    EXPECT_EQ((*items.items)[0].iccid, "keep") << text;
  }
}

TEST(JsonListScan, ReadsBackWhatValueWrote) {
  ImportResultItems written{std::vector<ImportResultItem>{{1, "<&>\xE2\x80\xA8", "", "原因"},
                                                          {2, "b", "139", "\"quoted\""}}};
  ImportResultItems read;
  ASSERT_TRUE(read.Scan(SqlBytes{written.Value()}).ok());
  ASSERT_TRUE(read.items.has_value());
  ASSERT_EQ(read.items->size(), 2u);
  EXPECT_EQ((*read.items)[0].iccid, "<&>\xE2\x80\xA8");
  EXPECT_EQ((*read.items)[0].reason, "原因");
  EXPECT_EQ((*read.items)[1].msisdn, "139");
  EXPECT_EQ((*read.items)[1].reason, "\"quoted\"");
}

}  // namespace
}  // namespace tarven::model
