/*
 * Reads records one at a time and sorts them into accepted cards and rejections with a reason. The
 * three ParseCardCSV overloads share the loop in Parse and differ only in what they do with an
 * accepted card: collect it in the result or hand it to a sink. A bad record doesn't stop the
 * parse; an unsupported encoding, or a first line holding only an ICCID header, fails it as a
 * whole.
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

// Entries must be in lower case, because cells are lowered before the comparison; " ICCID "
// matches "iccid".
constexpr std::array<std::string_view, 3> kICCIDHeaderWords{"iccid", "卡号", "号码"};
constexpr std::array<std::string_view, 5> kMSISDNHeaderWords{"msisdn", "接入号", "手机号", "电话",
                                                             "号码"};

template <size_t N>
bool IsHeaderWord(std::string_view cell, const std::array<std::string_view, N>& words) {
  const std::string word = ToLowerUnicode(TrimSpace(cell));
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first field of a card that cannot be stored, as a rejection.
std::optional<RejectedRecord> BadText(int64_t line, std::string_view iccid,
                                      std::string_view msisdn) {
  // The ICCID is checked first, so when both texts are bad only its problem is reported.
  for (auto [name, text] : {std::pair{"ICCID", iccid}, std::pair{"MSISDN", msisdn}}) {
    const TextProblem problem = CheckStorableText(text);
    if (problem != TextProblem::kNone) {
      return RejectedRecord{.line = line,
                            .reason = RejectReason::kBadText,
                            .text_problem = problem,
                            .field = name,
                            .key = iccid,
                            .msisdn = msisdn};
    }
  }
  return std::nullopt;
}

// `trimmed`, a view into `field`, as a string of its own; takes the field's storage when nothing
// was trimmed, the common case.
std::string TakeTrimmed(std::string& field, std::string_view trimmed) {
  // Equal sizes mean nothing was trimmed. After the move, `trimmed` must not be used again, as it
  // may point into storage that has changed hands.
  if (trimmed.size() == field.size()) return std::move(field);
  return std::string(trimmed);
}

// The parse itself; `accept(fields, row)` takes each accepted card, whose views point into
// `fields`.
template <class Accept>
Result<CSVParseResult> Parse(ByteSource& source, Accept accept) {
  Reader reader(source, ReaderOptions{.strip_byte_order_mark = true});
  CSVParseResult result;
  int64_t line = 0;
  for (;;) {
    Result<Record> record = reader.Read();
    // Tested before the count, so the end of the input doesn't take a line number; unreadable
    // records do.
    if (!record.ok() && record.error().Is(kEndOfInput)) return result;
    if (!record.ok() && record.error().Is(kUnsupportedEncoding)) return record.error();
    ++line;
    if (!record.ok()) {
      ++result.TotalCount;
      result.Rejected.Add(UnreadableRecord(line, reader));
      continue;
    }
    std::vector<std::string>& fields = record->fields;
    const std::string_view iccid = TrimSpace(fields[0]);
    if (fields.size() == 1) {
      // A lone header cell shows that the second column is absent from the file, so parsing ends
      // here. A lone data cell costs only its own record.
      if (line == 1 && isICCIDHeader(iccid)) return Error(ErrInvalidCSVFormat);
      ++result.TotalCount;
      result.Rejected.Add(
          {.line = line, .reason = RejectReason::kMissingSecondField, .key = iccid});
      continue;
    }
    const std::string_view msisdn = TrimSpace(fields[1]);
    // Only the first record can be a header, and it isn't counted: a header, a good card and a
    // card without MSISDN give a TotalCount of 2.
    if (line == 1 && isHeader(iccid, msisdn)) continue;
    ++result.TotalCount;
    // A record with both fields blank is reported as an empty ICCID. Fields after the second are
    // ignored.
    if (iccid.empty()) {
      result.Rejected.Add({.line = line, .reason = RejectReason::kEmptyICCID, .msisdn = msisdn});
    } else if (msisdn.empty()) {
      result.Rejected.Add({.line = line, .reason = RejectReason::kEmptyMSISDN, .key = iccid});
    } else if (std::optional<RejectedRecord> bad = BadText(line, iccid, msisdn)) {
      result.Rejected.Add(*bad);
    } else {
      accept(result, fields, CardRow{line, iccid, msisdn});
    }
  }
}

}  // namespace

bool isICCIDHeader(std::string_view cell) {
  return IsHeaderWord(cell, kICCIDHeaderWords);
}

bool isMSISDNHeader(std::string_view cell) {
  return IsHeaderWord(cell, kMSISDNHeaderWords);
}

// Both cells must match, so "iccid,123" on the first line is treated as a card.
bool isHeader(std::string_view first, std::string_view second) {
  return isICCIDHeader(first) && isMSISDNHeader(second);
}

Result<CSVParseResult> ParseCardCSV(ByteSource& source) {
  return Parse(source, [](CSVParseResult& result, std::vector<std::string>& fields,
                          const CardRow& row) {
    // Each call moves only the field its own view points into, so taking the first leaves the
    // second view valid.
    result.Cards.push_back({TakeTrimmed(fields[0], row.iccid), TakeTrimmed(fields[1], row.msisdn)});
  });
}

// Cards stays empty here. The row's views last only until the next record is read, so a sink must
// copy what it keeps.
Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardRowSink& sink) {
  return Parse(source,
               [&](CSVParseResult&, std::vector<std::string>&, const CardRow& row) { sink(row); });
}

Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardSink& sink) {
  return Parse(source, [&](CSVParseResult&, std::vector<std::string>&, const CardRow& row) {
    sink(row.iccid, row.msisdn);
  });
}

}  // namespace tarven::csv
