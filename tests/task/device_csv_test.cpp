/*
 * Runs CSV text through buildColumnIndex and parseDeviceCSV and compares rows, rejections and
 * totals with expected values. Parse feeds the text in, Row builds a wanted row, and Rejections
 * flattens rejected records to strings so that tables of cases compare as plain vectors. Two
 * outcomes are kept apart: a bad record is rejected alone while its neighbours are still read, and
 * a file without a usable header fails as a whole.
 */
#include "task/device_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/reader.h"
#include "csv/test_sources.h"

namespace tarven::task {
namespace {

using csv::testing::StringSource;
using namespace std::string_literals;

// A rejected record as "<line> <device number>: <reason>".
std::vector<std::string> Rejections(const csv::RejectedRecords& rejected) {
  std::vector<std::string> out;
  for (const csv::RejectedRecord& r : rejected) {
    // A record without a device number has an empty key, which gives "3 : ..." with a space before
    // the colon.
    out.push_back(std::to_string(r.line) + " " + std::string(r.key) + ": " + r.Reason());
  }
  return out;
}

Result<parsedDeviceFile> Parse(const std::string& text) {
  StringSource source(text, 7);  // small reads move record ends across read boundaries
  return parseDeviceCSV(source);
}

// The default of 4 slots is what parsing yields when max_sim_slots is absent, empty or unusable:
// "abc", "0", "99999999999" and "2x" end as 4, while "-1" stays -1 and "+2" becomes 2.
deviceRow Row(int64_t line, std::string device_no, std::vector<std::string> iccids = {},
              int max_sim_slots = 4) {
  deviceRow row;
  row.Line = line;
  row.DeviceNo = std::move(device_no);
  row.ICCIDs = std::move(iccids);
  row.MaxSimSlots = max_sim_slots;
  return row;
}

TEST(BuildColumnIndexTest, FindsColumnsByNameInAnyOrderAndCase) {
  const columnIndex index = buildColumnIndex(
      {" ICCID_2 ", "notes", "Device_No", "device_name", "DEVICE_NAME", "max_sim_slots"});
  EXPECT_EQ(index[kDeviceNoColumn], 2);
  EXPECT_EQ(index[kDeviceNameColumn], 4);  // the rightmost of the two
  EXPECT_EQ(index[kMaxSimSlotsColumn], 5);
  // ICCID columns are addressed by offset from the first, so + 1 is iccid_2, found despite its
  // spaces and capitals.
  EXPECT_EQ(index[kICCID1Column + 1], 0);
  for (size_t c : {kDeviceModelColumn, kDeviceTypeColumn, kManufacturerColumn, kICCID1Column}) {
    EXPECT_EQ(index[c], -1) << kDeviceColumnNames[c];
  }
}

TEST(ParseDeviceCSVTest, ReadsEveryColumnTrimmed) {
  auto parsed = Parse(
      "manufacturer,iccid_4,device_type,iccid_1,device_model,device_no,device_name,iccid_2,"
      "max_sim_slots,iccid_3\r\n"
      " ACME , D, gateway,A,M-1,  dev-1  ,Name one,,3,C\r\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->rows.size(), 1u);
  // ICCIDs follow the column numbers, not the file order, and an empty cell leaves no gap: D, A,
  // empty, C in the file becomes A, C, D.
  deviceRow want = Row(2, "dev-1", {"A", "C", "D"}, 3);
  want.DeviceName = "Name one";
  want.DeviceModel = "M-1";
  want.DeviceType = "gateway";
  want.Manufacturer = "ACME";
  EXPECT_EQ(parsed->rows[0], want);
  EXPECT_EQ(parsed->totalCount, 1);
}

TEST(ParseDeviceCSVTest, FilesAndTheirRows) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<deviceRow> rows;
    std::vector<std::string> rejected = {};
  };
  // Literals holding a NUL need the s suffix, because a conversion from const char* would stop at
  // the first NUL. The byte-order mark is a literal of its own, as its hex escape would otherwise
  // take the "de" of device_no as further digits.
  const std::vector<Case> cases = {
      {"header only", "device_no,iccid_1\n", {}},
      {"byte-order mark before the header",
       "\xEF\xBB\xBF"
       "device_no\nd1\n",
       {Row(2, "d1")}},
      {"short and long records",
       "device_no,iccid_1,iccid_2\nd1\nd2,A,B,extra,more\n",
       {Row(2, "d1"), Row(3, "d2", {"A", "B"})}},
      {"row without device number rejected",
       "device_no,iccid_1\nd1,A\n ,B\nd3,C\n",
       {Row(2, "d1", {"A"}), Row(4, "d3", {"C"})},
       {"3 : 设备号不能为空"}},
      {"malformed record rejected with its line",
       "device_no\nd1\nd\"2\nd3\n",
       {Row(2, "d1"), Row(4, "d3")},
       {"3 : CSV 解析错误: line 3, column 2: quote in an unquoted field"}},
      {"a huge field is rejected and the next record read",
       "device_no,device_name\nd1,\"" + std::string(csv::kMaxFieldSize + 1, 'n') + "\"\nd3\n",
       {Row(3, "d3")},
       {"2 : CSV 解析错误: line 2: field longer than 65536 bytes"}},
      {"NUL or invalid UTF-8 in a stored column fails the row alone",
       "device_no,device_name,device_model,device_type,manufacturer,iccid_1,iccid_2,iccid_3,"
       "iccid_4,max_sim_slots\n"
       "a\0,,,,,,,,,\nb,abc\0def,,,,,,,,\nc,,\xFF,,,,,,,\nd,,,\xE4\xB8,,,,,,\n"
       "e,,,,\0,,,,,\nf,,,,,\x80,,,,\ng,,,,,,A\0,,,\nh,,,,,,,\0,,\ni,,,,,,,,\xC0\xAF,\n"
       "j,,,,,,,,,\0\n"s,
       {Row(11, "j")},
       {"2 a\0: device_no 包含空字符 (NUL)"s, "3 b: device_name 包含空字符 (NUL)",
        "4 c: device_model 不是有效的 UTF-8", "5 d: device_type 不是有效的 UTF-8",
        "6 e: manufacturer 包含空字符 (NUL)", "7 f: iccid_1 不是有效的 UTF-8",
        "8 g: iccid_2 包含空字符 (NUL)", "9 h: iccid_3 包含空字符 (NUL)",
        "10 i: iccid_4 不是有效的 UTF-8"}},
      {"empty lines and a quoted line break count once",
       "device_no,device_name\n\n\"d1\",\"two\nlines\"\n\nd2,x\n",
       {[] {
          // Lines count records: d1 is 2 although an empty line precedes it, and d2 is 3 although
          // it stands on the sixth line of text.
          deviceRow r = Row(2, "d1");
          r.DeviceName = "two\nlines";
          return r;
        }(),
        [] {
          deviceRow r = Row(3, "d2");
          r.DeviceName = "x";
          return r;
        }()}},
      {"slot counts",
       "device_no,max_sim_slots\na,abc\nb,\nc,0\nd,-1\ne,8\nf,+2\ng,99999999999\nh,2x\n",
       {Row(2, "a"), Row(3, "b"), Row(4, "c"), Row(5, "d", {}, -1), Row(6, "e", {}, 8),
        Row(7, "f", {}, 2), Row(8, "g"), Row(9, "h")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.file);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->rows, c.rows);
    EXPECT_EQ(Rejections(parsed->rejected), c.rejected);
    // Rejected records count towards the total: two good rows and one without a number give 3.
    EXPECT_EQ(parsed->totalCount, static_cast<int>(c.rows.size() + c.rejected.size()));
  }
}

TEST(ParseDeviceCSVTest, FilesThatCannotBeUsed) {
  struct Case {
    std::string file;
    std::string error;
  };
  // A file of blank lines ends like an empty one. The long header hits the field limit before the
  // record limit; an oversized field in a data row rejects just that row.
  for (const Case& c : std::vector<Case>{
           {"", "EOF"},
           {"\n\r\n\n", "EOF"},
           {"device_name,iccid_1\nd1,A\n", "CSV 缺少 device_no 列"},
           // A mark that is not at the very start is part of the cell.
           {"iccid_1,\xEF\xBB\xBF"
            "device_no\nA,d1\n",
            "CSV 缺少 device_no 列"},
           {"\xFF\xFE"
            "d\0e\0"s,
            "文件编码为 UTF-16LE，请另存为 UTF-8 编码的 CSV"},
           {"d\0e\0v\0"s, "文件编码为 UTF-16LE，请另存为 UTF-8 编码的 CSV"},
           {"\0\0\0d\0\0\0e"s, "文件编码为 UTF-32BE，请另存为 UTF-8 编码的 CSV"},
           {"device_no," + std::string(csv::kMaxRecordSize, 'x') + "\nd1\n",
            "line 1: field longer than 65536 bytes"},
       }) {
    auto parsed = Parse(c.file);
    ASSERT_FALSE(parsed.ok()) << c.file;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // The open quote draws the rest of the text into the header record. The error must differ from
  // kEndOfInput, or an unclosed quote would pass for an empty file.
  auto malformed = Parse("device_no,\"iccid_1\nd1,A\n");
  ASSERT_FALSE(malformed.ok());
  EXPECT_FALSE(malformed.error().Is(csv::kEndOfInput));
}

}  // namespace
}  // namespace tarven::task
