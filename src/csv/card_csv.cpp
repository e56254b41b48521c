/*
 * Turns a stream of CSV records into accepted cards and a list of rejected records. Both
 * ParseCardCSV overloads run the same Parse loop and differ in the callback that takes an accepted
 * card: one stores it, the other hands it to the caller's sink. A failed read of the source is
 * recorded like a malformed record, and the loop ends when the reader reports the end of the
 * input.
 */
#include "csv/card_csv.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csv/reader.h"
#include "csv/unicode_text.h"

namespace tarven::csv {
namespace {

constexpr std::array<std::string_view, 3> kICCIDHeaderWords{"iccid", "卡号", "号码"};
constexpr std::array<std::string_view, 5> kMSISDNHeaderWords{"msisdn", "接入号", "手机号", "电话",
                                                             "号码"};

template <size_t N>
bool IsHeaderWord(std::string_view cell, const std::array<std::string_view, N>& words) {
  const std::string word = ToLowerUnicode(TrimSpace(cell));
  return std::find(words.begin(), words.end(), word) != words.end();
}

void Reject(CSVParseResult& result, int64_t line, std::string_view iccid, std::string_view msisdn,
            std::string reason) {
  result.ParseErrors.push_back({line, std::string(iccid), std::string(msisdn), std::move(reason)});
}

// `trimmed`, a view into `field`, as a string of its own; takes the field's storage when nothing
// was trimmed, the common case.
std::string TakeTrimmed(std::string& field, std::string_view trimmed) {
  if (trimmed.size() == field.size()) return std::move(field);
  return std::string(trimmed);
}

}  // namespace

bool isICCIDHeader(std::string_view cell) {
  return IsHeaderWord(cell, kICCIDHeaderWords);
}

bool isMSISDNHeader(std::string_view cell) {
  return IsHeaderWord(cell, kMSISDNHeaderWords);
}

bool isHeader(std::string_view first, std::string_view second) {
  return isICCIDHeader(first) && isMSISDNHeader(second);
}

namespace {

// The parse itself; `accept(result, fields, iccid, msisdn)` takes each accepted card, whose
// trimmed fields are views into `fields`.
template <class Accept>
Result<CSVParseResult> Parse(ByteSource& source, Accept accept) {
  Reader reader(source, ReaderOptions{.strip_byte_order_mark = true});
  CSVParseResult result;
  int64_t line = 0;
  for (;;) {
    Result<Record> record = reader.Read();
    // The end is tested before counting, so that it takes no number. A header, a malformed record
    // and a good one get 1, 2 and 3, while TotalCount ends at 1.
    if (!record.ok() && record.error().Is(kEndOfInput)) return result;
    ++line;
    if (!record.ok()) {
      Reject(result, line, "", "", "CSV 解析错误: " + record.error().message());
      continue;
    }
    std::vector<std::string>& fields = record->fields;
    // The reader returns no record without fields, so index 0 exists.
    const std::string_view iccid = TrimSpace(fields[0]);
    if (fields.size() == 1) {
      if (line == 1 && isICCIDHeader(iccid)) return Error(ErrInvalidCSVFormat);
      Reject(result, line, iccid, "", "列数不足：缺少 MSISDN 列");
      ++result.TotalCount;
      continue;
    }
    const std::string_view msisdn = TrimSpace(fields[1]);
    // A malformed first record uses up number 1; a header row after it is then taken as data.
    if (line == 1 && isHeader(iccid, msisdn)) continue;
    ++result.TotalCount;
    if (iccid.empty()) {
      Reject(result, line, "", msisdn, "ICCID 不能为空");
    } else if (msisdn.empty()) {
      Reject(result, line, iccid, "", "MSISDN 不能为空");
    } else {
      // The callback may move strings out of `fields`, so neither view may be used after this
      // call.
      accept(result, fields, iccid, msisdn);
    }
  }
}

}  // namespace

Result<CSVParseResult> ParseCardCSV(ByteSource& source) {
  return Parse(source, [](CSVParseResult& result, std::vector<std::string>& fields,
                          std::string_view iccid, std::string_view msisdn) {
    // Each call touches its own field, so moving the first leaves the `msisdn` view valid.
    result.Cards.push_back({TakeTrimmed(fields[0], iccid), TakeTrimmed(fields[1], msisdn)});
  });
}

Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardSink& sink) {
  return Parse(source, [&](CSVParseResult&, std::vector<std::string>&, std::string_view iccid,
                           std::string_view msisdn) { sink(iccid, msisdn); });
}

}  // namespace tarven::csv
