/*
 * Turns a device CSV into rows and rejections, one record at a time. The header is read first and
 * gives each recognised column its position; the cells of every data record are then found through
 * that index, checked, and the record goes either to the sink or to the rejected list. The sink
 * form does the work, and the other form collects its rows into a vector.
 */
#include "task/device_csv.h"

#include <charconv>
#include <optional>
#include <utility>

#include "csv/reader.h"
#include "csv/text_check.h"
#include "csv/unicode_text.h"

namespace tarven::task {

namespace {

// A decimal integer with an optional sign filling the whole text; 0 when it is anything else
// or out of range.
int parseSlotCount(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so a plus is removed here, and the second
  // test keeps "+-5" from being read as -5. "+3" gives 3, while "3x" or a number too large for int
  // gives 0.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The trimmed field of `column`, or empty when the header lacks the column or the record ends
// before it.
std::string fieldOf(const std::vector<std::string>& fields, const columnIndex& index,
                    size_t column) {
  const int at = index[column];
  if (at < 0 || static_cast<size_t>(at) >= fields.size()) return {};
  return std::string(csv::TrimSpace(fields[static_cast<size_t>(at)]));
}

deviceRow buildRow(const std::vector<std::string>& fields, const columnIndex& index, int64_t line) {
  deviceRow row;
  row.Line = line;
  row.DeviceNo = fieldOf(fields, index, kDeviceNoColumn);
  row.DeviceName = fieldOf(fields, index, kDeviceNameColumn);
  row.DeviceModel = fieldOf(fields, index, kDeviceModelColumn);
  row.DeviceType = fieldOf(fields, index, kDeviceTypeColumn);
  row.MaxSimSlots = parseSlotCount(fieldOf(fields, index, kMaxSimSlotsColumn));
  // An unreadable count and a written 0 both arrive as 0 and become 4; -2 stays -2.
  if (row.MaxSimSlots == 0) row.MaxSimSlots = kDefaultMaxSimSlots;
  row.Manufacturer = fieldOf(fields, index, kManufacturerColumn);
  for (size_t slot = 0; slot < 4; ++slot) {
    // Relies on the four ICCID columns being consecutive in the enum. Empty cells leave no gap:
    // with only iccid_1 and iccid_3 filled, the list has two elements.
    std::string iccid = fieldOf(fields, index, kICCID1Column + slot);
    if (!iccid.empty()) row.ICCIDs.push_back(std::move(iccid));
  }
  return row;
}

// The first stored cell of the record that cannot be stored, as a rejection.
std::optional<csv::RejectedRecord> badText(const std::vector<std::string>& fields,
                                           const columnIndex& index, const deviceRow& row) {
  // Goes through the columns in the order of kDeviceColumnNames, not of the file, and stops at the
  // first bad cell, so a record yields at most one rejection.
  for (size_t column = 0; column < kDeviceColumnCount; ++column) {
    if (column == kMaxSimSlotsColumn) continue;  // read as a number, never stored as text
    const int at = index[column];
    if (at < 0 || static_cast<size_t>(at) >= fields.size()) continue;
    const csv::TextProblem problem = csv::CheckStorableText(fields[static_cast<size_t>(at)]);
    if (problem != csv::TextProblem::kNone) {
      return csv::RejectedRecord{.line = row.Line,
                                 .reason = csv::RejectReason::kBadText,
                                 .text_problem = problem,
                                 .field = kDeviceColumnNames[column],
                                 .key = row.DeviceNo};
    }
  }
  return std::nullopt;
}

}  // namespace

columnIndex buildColumnIndex(const std::vector<std::string>& header) {
  columnIndex index;
  index.fill(-1);
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string name = csv::ToLowerUnicode(csv::TrimSpace(header[i]));
    for (size_t column = 0; column < kDeviceColumnCount; ++column) {
      if (name == kDeviceColumnNames[column]) index[column] = static_cast<int>(i);
    }
  }
  return index;
}

Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source, const deviceRowSink& sink) {
  csv::Reader reader(source, csv::ReaderOptions{.strip_byte_order_mark = true});
  Result<csv::Record> header = reader.Read();
  if (!header.ok()) return header.error();  // "EOF" too: a file without any record
  const columnIndex index = buildColumnIndex(header->fields);
  if (index[kDeviceNoColumn] < 0) return Error(ErrMissingDeviceNoColumn);

  parsedDeviceFile parsed;
  int64_t line = 1;
  for (;;) {
    Result<csv::Record> record = reader.Read();
    // End of input must be tested before the counters move, or the total would be one too high.
    // Any other read error counts as a record, and the loop goes on.
    if (!record.ok() && record.error().Is(csv::kEndOfInput)) break;
    ++line;
    ++parsed.totalCount;
    if (!record.ok()) {
      parsed.rejected.Add(csv::UnreadableRecord(line, reader));
      continue;
    }
    deviceRow row = buildRow(record->fields, index, line);
    // The device number is tested first, so a record that also has bad text is reported once, as
    // kEmptyDeviceNo.
    if (row.DeviceNo.empty()) {
      parsed.rejected.Add({.line = line, .reason = csv::RejectReason::kEmptyDeviceNo});
    } else if (std::optional<csv::RejectedRecord> bad = badText(record->fields, index, row)) {
      parsed.rejected.Add(*bad);
    } else {
      sink(std::move(row));
    }
  }
  return parsed;
}

Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source) {
  std::vector<deviceRow> rows;
  Result<parsedDeviceFile> parsed =
      parseDeviceCSV(source, [&rows](deviceRow&& row) { rows.push_back(std::move(row)); });
  // The sink form has already filled totalCount and rejected; only the rows are still missing. On
  // failure the collected rows are dropped.
  if (parsed.ok()) parsed->rows = std::move(rows);
  return parsed;
}

}  // namespace tarven::task
