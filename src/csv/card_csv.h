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

namespace tarven::csv {

// The only error that fails a whole card file: its header names the ICCID column alone.
inline const ErrorKind ErrInvalidCSVFormat{
    "CSV 文件格式错误：缺少 MSISDN 列，文件必须包含 ICCID 和 MSISDN 两列"};

// One accepted card; both fields trimmed and never empty.
struct CardInfo {
  std::string ICCID;
  std::string MSISDN;

  bool operator==(const CardInfo&) const = default;
};

// One rejected record.
struct CSVParseError {
  int64_t Line = 0;  // record number, see ParseCardCSV
  std::string ICCID;
  std::string MSISDN;
  std::string Reason;

  bool operator==(const CSVParseError&) const = default;
};

struct CSVParseResult {
  std::vector<CardInfo> Cards;  // in file order, duplicates kept
  // Data records read: accepted ones and those rejected for a missing field; not the header and
  // not malformed records.
  int64_t TotalCount = 0;
  std::vector<CSVParseError> ParseErrors;  // in file order
};

// Reads a card file to its end. A UTF-8 byte-order mark at the start is dropped. Records are
// numbered from 1 in the order the CSV reader returns them, the header and malformed records
// included; empty lines are not records, and a record with a quoted field spanning several
// lines counts once. Every problem inside a record becomes a CSVParseError with one of these
// reasons, and parsing goes on:
//   "CSV 解析错误: <reader's error>"  malformed record (not counted in TotalCount)
//   "列数不足：缺少 MSISDN 列"        a single field, kept as the ICCID
//   "ICCID 不能为空"                  first field empty after trimming
//   "MSISDN 不能为空"                 second field empty after trimming
// Fails only with ErrInvalidCSVFormat, when the first record is a single header word of the
// ICCID column.
Result<CSVParseResult> ParseCardCSV(ByteSource& source);

// Receives an accepted card's two trimmed fields; the views last only for the call.
using CardSink = std::function<void(std::string_view iccid, std::string_view msisdn)>;
// As ParseCardCSV, but each accepted card goes to `sink`, in file order, instead of into Cards,
// which stays empty: a large file's cards need not be held twice.
Result<CSVParseResult> ParseCardCSV(ByteSource& source, const CardSink& sink);

// Header words, compared after trimming Unicode white space and lower-casing the cell.
// isICCIDHeader: "iccid", "卡号", "号码".
bool isICCIDHeader(std::string_view cell);
// isMSISDNHeader: "msisdn", "接入号", "手机号", "电话", "号码".
bool isMSISDNHeader(std::string_view cell);
// True when the first cell names the ICCID column and the second the MSISDN column.
bool isHeader(std::string_view first, std::string_view second);

}  // namespace tarven::csv
