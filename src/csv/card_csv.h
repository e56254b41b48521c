// The card file: CSV records whose first field is an ICCID and whose second is an MSISDN; any
// further fields are ignored. The first record may be a header naming the two columns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "csv/byte_source.h"
#include "csv/rejected_records.h"

namespace tarven::csv {

// Fails a whole card file: its header names the ICCID column alone.
inline const ErrorKind ErrInvalidCSVFormat{
    "CSV 文件格式错误：缺少 MSISDN 列，文件必须包含 ICCID 和 MSISDN 两列"};

// One accepted card; both fields trimmed, never empty, NUL-free valid UTF-8.
struct CardInfo {
  std::string ICCID;
  std::string MSISDN;

  bool operator==(const CardInfo&) const = default;
};

// An accepted card as the parser hands it over; the views last only for the call.
struct CardRow {
  int64_t line = 0;  // record number, see ParseCardCSV
  std::string_view iccid;
  std::string_view msisdn;
};

struct CSVParseResult {
  std::vector<CardInfo> Cards;  // in file order, duplicates kept; empty when a sink took them
  // Every data record: the accepted cards and the rejected records. Not the header.
  int64_t TotalCount = 0;
  RejectedRecords Rejected;  // in file order
};

// Reads a card file to its end. A UTF-8 byte-order mark at the start is dropped. Records are
// numbered from 1 in the order the CSV reader returns them, the header and the records it could
// not read included; empty lines are not records, and a record with a quoted field spanning
// several lines counts once. Each data record is either accepted or rejected, and parsing goes
// on; the rejections (RejectReason) are:
//   kUnreadable          the reader could not read it (quoting, a field or record too long)
//   kMissingSecondField  a single field, kept as the ICCID
//   kEmptyICCID          first field empty after trimming (the MSISDN is kept)
//   kEmptyMSISDN         second field empty after trimming (the ICCID is kept)
//   kBadText             the ICCID or the MSISDN holds a NUL byte or invalid UTF-8 (both kept;
//                        field "ICCID" or "MSISDN")
// Fails with ErrInvalidCSVFormat when the first record is a single header word of the ICCID
// column, and with the reader's kUnsupportedEncoding for a file in UTF-16 or UTF-32.
Result<CSVParseResult> ParseCardCSV(ByteSource& source);

// As ParseCardCSV, but each accepted card goes to `sink`, in file order, instead of into Cards,
// which stays empty: a large file's cards need not be held twice.
using CardRowSink = std::function<void(const CardRow&)>;
Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardRowSink& sink);

// The same without the record numbers.
using CardSink = std::function<void(std::string_view iccid, std::string_view msisdn)>;
Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardSink& sink);

// Header words, compared after trimming Unicode white space and lower-casing the cell.
// isICCIDHeader: "iccid", "卡号", "号码".
bool isICCIDHeader(std::string_view cell);
// isMSISDNHeader: "msisdn", "接入号", "手机号", "电话", "号码".
bool isMSISDNHeader(std::string_view cell);
// True when the first cell names the ICCID column and the second the MSISDN column.
bool isHeader(std::string_view first, std::string_view second);

}  // namespace tarven::csv
