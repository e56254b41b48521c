#include "csv/card_csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "csv/reader.h"
#include "csv/test_sources.h"

namespace tarven::csv {

// GoogleTest uses this overload to show a card readably when a comparison fails.
void PrintTo(const CardInfo& card, std::ostream* os) {
  *os << "{" << card.ICCID << ", " << card.MSISDN << "}";
}

namespace {

using namespace std::string_literals;
using testing::ScriptedSource;
using testing::StringSource;

// A rejected record as the import will show it.
struct Rejection {
  int64_t line = 0;
  std::string iccid;
  std::string msisdn;
  std::string reason;

  bool operator==(const Rejection&) const = default;
};

void PrintTo(const Rejection& r, std::ostream* os) {
  *os << "{line " << r.line << ", " << r.iccid << ", " << r.msisdn << ", " << r.reason << "}";
}

std::vector<Rejection> Rejections(const RejectedRecords& rejected) {
  std::vector<Rejection> out;
  for (const RejectedRecord& r : rejected) {
    out.push_back({r.line, std::string(r.key), std::string(r.msisdn), r.Reason()});
  }
  return out;
}

// The accepted and the rejected records of a parse together number every data record once, in
// file order, from the first record after a header (line 2) or from line 1.
void ExpectEveryRecordOnce(const std::vector<int64_t>& accepted, const RejectedRecords& rejected,
                           int64_t total, const char* name) {
  std::vector<int64_t> lines = accepted;
  for (const RejectedRecord& r : rejected)
    lines.push_back(r.line);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(static_cast<int64_t>(lines.size()), total) << name;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], lines[i - 1] + 1) << name;
  }
  if (!lines.empty()) {
    EXPECT_LE(lines.front(), 2) << name;
  }
}

// Samples of 19 and 20 digits. The parser does not insist on such lengths, as the many rows using
// "a" show.
constexpr const char* kICCID19 = "8986031234567890123";
constexpr const char* kICCID20 = "89860312345678901234";

struct ParseCase {
  const char* name;
  std::string file;
  std::vector<CardInfo> cards;
  int64_t total;
  std::vector<Rejection> errors;
};

TEST(ParseCardCSVTest, ParsesCardFiles) {
  const std::string i19 = kICCID19;
  const std::string i20 = kICCID20;
  const std::vector<ParseCase> cases = {
      {"empty file", "", {}, 0, {}},
      {"only empty lines", "\n\r\n\n", {}, 0, {}},
      {"header only", "iccid,msisdn\n", {}, 0, {}},
      {"header with blanks and mixed case",
       " ICCID ,\tMsIsDn \r\n" + i20 + ",13800000000\r\n",
       {{i20, "13800000000"}},
       1,
       {}},
      {"chinese header words", "卡号,手机号\na,1\n", {{"a", "1"}}, 1, {}},
      {"号码 in both columns", "号码,号码\na,1\n", {{"a", "1"}}, 1, {}},
      {"iccid with 电话", "iccid,电话\na,1\n", {{"a", "1"}}, 1, {}},
      {"接入号 with unicode blanks", "\u3000卡号\u00a0,接入号\u2003\na,1\n", {{"a", "1"}}, 1, {}},
      {"remark column is no header", "ICCID,备注\na,1\n", {{"ICCID", "备注"}, {"a", "1"}}, 2, {}},
      {"header words after the first record are data",
       "a,1\niccid,msisdn\n",
       {{"a", "1"}, {"iccid", "msisdn"}},
       2,
       {}},
      {"byte-order mark before the header is dropped",
       "\xEF\xBB\xBF"
       "ICCID,MSISDN\n" +
           i19 + ",1\n",
       {{i19, "1"}},
       1,
       {}},
      {"byte-order mark before data is dropped",
       "\xEF\xBB\xBF"
       "a,1\n",
       {{"a", "1"}},
       1,
       {}},
      {"fields trimmed, further fields ignored",
       "\u3000 " + i20 + "\u00a0, 138 \t,x,y\n",
       {{i20, "138"}},
       1,
       {}},
      {"duplicates stay", "a,1\na,1\n", {{"a", "1"}, {"a", "1"}}, 2, {}},
      {"single field",
       "a,1\n " + i19 + " \n",
       {{"a", "1"}},
       2,
       {{2, i19, "", "列数不足：缺少 MSISDN 列"}}},
      {"single field on the first record that is no ICCID header word",
       "msisdn\n",
       {},
       1,
       {{1, "msisdn", "", "列数不足：缺少 MSISDN 列"}}},
      {"single header word after the first record",
       "a,1\niccid\n",
       {{"a", "1"}},
       2,
       {{2, "iccid", "", "列数不足：缺少 MSISDN 列"}}},
      {"empty ICCID keeps the MSISDN",
       " ,13800000000\n",
       {},
       1,
       {{1, "", "13800000000", "ICCID 不能为空"}}},
      {"both empty", ",\n", {}, 1, {{1, "", "", "ICCID 不能为空"}}},
      {"empty MSISDN", "a, \n", {}, 1, {{1, "a", "", "MSISDN 不能为空"}}},
      {"malformed record between good ones",
       "a,1\nb\"x,2\n,3\nc,4\n",
       {{"a", "1"}, {"c", "4"}},
       4,
       {{2, "", "", "CSV 解析错误: line 2, column 2: quote in an unquoted field"},
        {3, "", "3", "ICCID 不能为空"}}},
      {"malformed first record leaves header words as data",
       "\"x\"y\niccid,msisdn\n",
       {{"iccid", "msisdn"}},
       2,
       {{1, "", "", "CSV 解析错误: line 1, column 4: text after a closing quote"}}},
      {"blank lines change no record number",
       "\n\na,1\n\n\r\nb\n",
       {{"a", "1"}},
       2,
       {{2, "b", "", "列数不足：缺少 MSISDN 列"}}},
      {"quoted fields over several lines count once",
       "\"a\nb\", \"1\"\nc\n",
       {{"a\nb", "1"}},
       2,
       {{2, "c", "", "列数不足：缺少 MSISDN 列"}}},
      {"quoted blanks are trimmed", "\" a \",\"\t\"\n", {}, 1, {{1, "a", "", "MSISDN 不能为空"}}},
      {"NUL and invalid UTF-8 fail their row alone",
       "a\0b,1\nc,1\xFF\nd\xC0,2\0\ne,\0\nf,9\n"s,
       {{"f", "9"}},
       5,
       {{1, "a\0b"s, "1", "ICCID 包含空字符 (NUL)"},
        {2, "c", "1\xFF", "MSISDN 不是有效的 UTF-8"},
        {3, "d\xC0", "2\0"s, "ICCID 不是有效的 UTF-8"},
        {4, "e", "\0"s, "MSISDN 包含空字符 (NUL)"}}},
      {"a huge field is rejected and the next record read",
       "a,1\nb," + std::string(kMaxFieldSize + 1, '9') + "\nc,2\n",
       {{"a", "1"}, {"c", "2"}},
       3,
       {{2, "", "", "CSV 解析错误: line 2: field longer than 65536 bytes"}}},
      {"a huge quoted field over several lines ends where its record ends",
       "\"" + std::string(kMaxFieldSize, 'x') + "\n,\"\"y\n\",1\nc,2\n",
       {{"c", "2"}},
       2,
       {{1, "", "", "CSV 解析错误: line 1: field longer than 65536 bytes"}}},
      {"a huge record of small fields",
       "a,1\n" +
           [] {
             std::string many;
             for (size_t i = 0; i <= kMaxRecordSize / 4; ++i)
               many += "123,";
             return many;
           }() +
           "\nc,2\n",
       {{"a", "1"}, {"c", "2"}},
       3,
       {{2, "", "", "CSV 解析错误: line 2: record longer than 262144 bytes"}}},
  };
  for (const ParseCase& c : cases) {
    StringSource source(c.file);
    Result<CSVParseResult> result = ParseCardCSV(source);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->Cards, c.cards) << c.name;
    EXPECT_EQ(result->TotalCount, c.total) << c.name;
    EXPECT_EQ(Rejections(result->Rejected), c.errors) << c.name;

    // Handing the cards to a sink gives the same cards, count and errors, and the cards' record
    // numbers fill the gaps between the rejected ones.
    StringSource again(c.file);
    std::vector<CardInfo> sunk;
    std::vector<int64_t> lines;
    Result<CSVParseResult> streamed = ParseCardCSV(again, [&](const CardRow& row) {
      sunk.push_back({std::string(row.iccid), std::string(row.msisdn)});
      lines.push_back(row.line);
    });
    ASSERT_TRUE(streamed.ok()) << c.name << ": " << streamed.error().message();
    EXPECT_TRUE(streamed->Cards.empty()) << c.name;
    EXPECT_EQ(sunk, c.cards) << c.name;
    EXPECT_EQ(streamed->TotalCount, c.total) << c.name;
    EXPECT_EQ(Rejections(streamed->Rejected), c.errors) << c.name;
    ExpectEveryRecordOnce(lines, streamed->Rejected, c.total, c.name);
  }
}

// A lone ICCID header word means the MSISDN column is absent, so the parse fails as a whole, even
// when well-formed rows follow as in "iccid\n1,2\n". 号码 names either column but counts as the
// ICCID word here. A lone "msisdn" is only a row error in the table above.
TEST(ParseCardCSVTest, FirstRecordNamingOnlyTheICCIDColumnFailsTheFile) {
  for (const char* file : {"iccid\n1,2\n", " ICCID \r\n", "卡号", "\xEF\xBB\xBF号码\n"}) {
    StringSource source(file);
    Result<CSVParseResult> result = ParseCardCSV(source);
    ASSERT_FALSE(result.ok()) << file;
    EXPECT_TRUE(result.error().IsExactly(ErrInvalidCSVFormat));
    EXPECT_EQ(result.error().message(),
              "CSV 文件格式错误：缺少 MSISDN 列，文件必须包含 ICCID 和 MSISDN 两列");
    StringSource again(file);
    Result<CSVParseResult> streamed =
        ParseCardCSV(again, [](std::string_view, std::string_view) {});
    ASSERT_FALSE(streamed.ok()) << file;
    EXPECT_TRUE(streamed.error().IsExactly(ErrInvalidCSVFormat));
  }
}

TEST(ParseCardCSVTest, StreamThatKeepsFailingEndsTheParse) {
  ScriptedSource source({"a,1\nb", std::nullopt});
  Result<CSVParseResult> result = ParseCardCSV(source);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Cards, (std::vector<CardInfo>{{"a", "1"}}));
  std::vector<Rejection> want;
  for (int i = 0; i < kMaxConsecutiveReadErrors; ++i) {
    want.push_back({i + 2, "", "", "CSV 解析错误: line 2: read failed: disk gone"});
  }
  EXPECT_EQ(Rejections(result->Rejected), want);
  EXPECT_EQ(result->TotalCount, 1 + kMaxConsecutiveReadErrors);
}

TEST(ParseCardCSVTest, FileInAWideEncodingFailsWithItsName) {
  StringSource source("\xFF\xFEi\0c\0"s);
  Result<CSVParseResult> result = ParseCardCSV(source);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "文件编码为 UTF-16LE，请另存为 UTF-8 编码的 CSV");
}

// Cells are trimmed, Unicode blanks included, and compared without regard to ASCII case.
// Full-width letters do not match, nor does a word with extra characters such as "iccid1". 号码 is
// the one cell here that fits both columns.
TEST(HeaderWordsTest, EachColumnHasItsOwnWords) {
  struct Case {
    const char* cell;
    bool iccid;
    bool msisdn;
  };
  const std::vector<Case> cases = {
      {"iccid", true, false},       {" IcCiD\t", true, false}, {"卡号", true, false},
      {"号码", true, true},         {"msisdn", false, true},   {"接入号", false, true},
      {"手机号", false, true},      {"电话", false, true},     {"\u3000MSISDN\u3000", false, true},
      {"ＩＣＣＩＤ", false, false}, {"iccid1", false, false},  {"备注", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isICCIDHeader(c.cell), c.iccid) << c.cell;
    EXPECT_EQ(isMSISDNHeader(c.cell), c.msisdn) << c.cell;
  }
  EXPECT_TRUE(isHeader("iccid", "号码"));
  // Column order matters: the ICCID word has to come first.
  EXPECT_FALSE(isHeader("msisdn", "iccid"));
}

}  // namespace
}  // namespace tarven::csv
