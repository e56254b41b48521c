/*
 * Checks that a RejectedRecords container gives back what was added to it and that a
 * RejectedRecord puts its reason into words. The round-trip test keeps a plain vector of the same
 * records and walks the container beside it, comparing one text per record. The wording test
 * builds single records and compares Reason() with fixed messages.
 */
#include "csv/rejected_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarven::csv {
namespace {

// Everything a record holds, as one comparable text.
std::string Text(const RejectedRecord& r) {
  return std::to_string(r.line) + "|" + std::to_string(static_cast<int>(r.reason)) + "|" +
         Describe(r.bad) + "|" + std::string(r.detail) + "|" +
         std::to_string(static_cast<int>(r.text_problem)) + "|" + std::string(r.field) + "|" +
         std::string(r.key) + "|" + std::string(r.msisdn);
}

TEST(RejectedRecordsTest, GivesBackEveryRecordInOrderAcrossChunks) {
  const std::string huge(3 << 20, 'k');  // larger than a chunk
  std::vector<RejectedRecord> added;
  for (int64_t line = 1; line <= 60'000; ++line) {
    const std::string_view key = line == 30'000 ? std::string_view(huge) : "8986001234567890123";
    switch (line % 4) {
      case 0:
        added.push_back({.line = line, .reason = RejectReason::kMissingSecondField, .key = key});
        break;
      case 1:
        added.push_back({.line = line,
                         .bad = {BadRecord::Problem::kReadFailed, line + 7, 0, 0},
                         .detail = "disk gone"});
        break;
      // A line of 1LL << 40 needs more than 32 bits: cut to 32 bits it would come back as 0.
      case 2:
        added.push_back(
            {.line = line, .bad = {BadRecord::Problem::kFieldTooLong, 1LL << 40, 0, 65536}});
        break;
      default:
        // The explicit length 2 keeps the NUL byte in msisdn; a view made from the literal alone
        // would stop at "1".
        added.push_back({.line = line,
                         .reason = RejectReason::kBadText,
                         .text_problem = TextProblem::kNulByte,
                         .field = "MSISDN",
                         .key = key,
                         .msisdn = std::string_view("1\0", 2)});
    }
  }
  RejectedRecords records;
  for (const RejectedRecord& r : added)
    records.Add(r);

  ASSERT_EQ(records.size(), added.size());
  size_t i = 0;
  for (const RejectedRecord& r : records) {
    // Stops a container that yields too many records before added[i] runs past the end; the count
    // after the loop catches one that yields too few.
    ASSERT_LT(i, added.size());
    ASSERT_EQ(Text(r), Text(added[i])) << "record " << i;
    ++i;
  }
  EXPECT_EQ(i, added.size());
}

TEST(RejectedRecordsTest, ReasonTexts) {
  const std::vector<std::pair<RejectedRecord, std::string>> cases = {
      {{.bad = {BadRecord::Problem::kQuoteInUnquotedField, 3, 5, 0}},
       "CSV 解析错误: line 3, column 5: quote in an unquoted field"},
      {{.bad = {BadRecord::Problem::kReadFailed, 2, 0, 0}, .detail = "disk gone"},
       "CSV 解析错误: line 2: read failed: disk gone"},
      {{.bad = {BadRecord::Problem::kRecordTooLong, 9, 0, 262144}},
       "CSV 解析错误: line 9: record longer than 262144 bytes"},
      {{.reason = RejectReason::kMissingSecondField}, "列数不足：缺少 MSISDN 列"},
      {{.reason = RejectReason::kEmptyICCID}, "ICCID 不能为空"},
      {{.reason = RejectReason::kEmptyMSISDN}, "MSISDN 不能为空"},
      {{.reason = RejectReason::kEmptyDeviceNo}, "设备号不能为空"},
      {{.reason = RejectReason::kBadText,
        .text_problem = TextProblem::kInvalidUtf8,
        .field = "device_name"},
       "device_name 不是有效的 UTF-8"},
  };
  for (const auto& [record, want] : cases)
    EXPECT_EQ(record.Reason(), want);
}

}  // namespace
}  // namespace tarven::csv
