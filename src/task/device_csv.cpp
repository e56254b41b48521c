/*
 * Turns a CSV stream into device rows. The header is read first and mapped to column positions;
 * every later record is then read through that map, so the order of columns in the file does not
 * matter. Text cells are trimmed and kept, the slot count is converted with a fallback, and the
 * card cells are gathered into one list. Only rows with a device number reach the result.
 */
#include "task/device_csv.h"

#include <charconv>
#include <utility>

#include "csv/reader.h"
#include "csv/unicode_text.h"

namespace tarven::task {

namespace {

// A decimal integer with an optional sign filling the whole text; 0 when it is anything else
// or out of range.
int parseSlotCount(std::string_view text) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. The second check keeps
  // "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so "12a" yields 12 with the end short
  // of the text and is turned down here.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The trimmed field of `column`, or empty when the header lacks the column or the record ends
// before it.
std::string fieldOf(const std::vector<std::string>& fields, const columnIndex& index,
                    size_t column) {
  const int at = index[column];
  // The cast is reached only for positions of 0 or more, so -1 never becomes a huge index.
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
  // "abc", an empty cell and "0" all arrive as 0 and become 4; "-2" stays -2.
  if (row.MaxSimSlots == 0) row.MaxSimSlots = kDefaultMaxSimSlots;
  row.Manufacturer = fieldOf(fields, index, kManufacturerColumn);
  for (size_t slot = 0; slot < 4; ++slot) {
    // Empty cells leave no gap: with only iccid_2 and iccid_4 filled, the list holds two entries
    // at positions 0 and 1.
    std::string iccid = fieldOf(fields, index, kICCID1Column + slot);
    if (!iccid.empty()) row.ICCIDs.push_back(std::move(iccid));
  }
  return row;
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

Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source) {
  csv::Reader reader(source, csv::ReaderOptions{.strip_byte_order_mark = true});
  Result<csv::Record> header = reader.Read();
  if (!header.ok()) return header.error();
  const columnIndex index = buildColumnIndex(header->fields);
  if (index[kDeviceNoColumn] < 0) return Error(ErrMissingDeviceNoColumn);

  parsedDeviceFile parsed;
  int64_t line = 1;
  for (;;) {
    Result<csv::Record> record = reader.Read();
    if (!record.ok()) {
      if (record.error().Is(csv::kEndOfInput)) break;
      continue;  // a malformed record is skipped and takes no line number
    }
    // Counted before the device number is looked at, so a dropped row still moves the number on
    // for those after it.
    ++line;
    deviceRow row = buildRow(record->fields, index, line);
    if (!row.DeviceNo.empty()) parsed.rows.push_back(std::move(row));
  }
  parsed.totalCount = static_cast<int>(parsed.rows.size());
  return parsed;
}

}  // namespace tarven::task
