// The device file: CSV whose first record is a header naming the columns, in any order and any
// letter case. Recognised columns: device_no (required), device_name, device_model, device_type,
// max_sim_slots, manufacturer and iccid_1 to iccid_4; other columns are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "csv/byte_source.h"
#include "csv/rejected_records.h"

namespace tarven::task {

inline const ErrorKind ErrMissingDeviceNoColumn{"CSV 缺少 device_no 列"};

// The slot count of a row whose file gives none, or one that is not a number, or 0.
inline constexpr int kDefaultMaxSimSlots = 4;

// One data record of the file.
struct deviceRow {
  int64_t Line = 0;  // record number: the header is 1, every later record the next number
  // DeviceNo, DeviceName, DeviceModel, DeviceType, Manufacturer and ICCIDs hold no NUL byte and
  // are valid UTF-8.
  std::string DeviceNo;  // never empty
  std::string DeviceName;
  std::string DeviceModel;
  std::string DeviceType;
  int MaxSimSlots = kDefaultMaxSimSlots;  // as given (also negative or above 4), else 4
  std::string Manufacturer;
  std::vector<std::string> ICCIDs;  // the non-empty cells of iccid_1..iccid_4, in column order

  bool operator==(const deviceRow&) const = default;
};

// The recognised columns, in the order of kDeviceColumnNames.
enum deviceColumn : size_t {
  kDeviceNoColumn,
  kDeviceNameColumn,
  kDeviceModelColumn,
  kDeviceTypeColumn,
  kMaxSimSlotsColumn,
  kManufacturerColumn,
  kICCID1Column,  // iccid_2..iccid_4 follow
  kDeviceColumnCount = kICCID1Column + 4,
};
inline constexpr std::array<std::string_view, kDeviceColumnCount> kDeviceColumnNames = {
    "device_no",    "device_name", "device_model", "device_type", "max_sim_slots",
    "manufacturer", "iccid_1",     "iccid_2",      "iccid_3",     "iccid_4"};

// The position (from 0) of each recognised column in the header, or -1 when it has none.
using columnIndex = std::array<int, kDeviceColumnCount>;

// Header cells are trimmed and lower-cased before they are compared; when a name occurs more
// than once the rightmost cell wins.
columnIndex buildColumnIndex(const std::vector<std::string>& header);

struct parsedDeviceFile {
  std::vector<deviceRow> rows;  // in file order; empty when a sink took them
  int totalCount = 0;           // every data record: the rows and the rejected records
  // In file order; `key` is the device number (empty for kEmptyDeviceNo and kUnreadable).
  csv::RejectedRecords rejected;
};

// Reads a device file to its end. A UTF-8 byte-order mark at the start is dropped, so a header
// saved by a spreadsheet program is recognised. Fails with the reader's "EOF" when the file holds
// no record at all, with the reader's error when the header cannot be read, with
// ErrMissingDeviceNoColumn, and with the reader's kUnsupportedEncoding for a file in UTF-16 or
// UTF-32. Data records never fail the parse: each becomes a row or a rejected record with its
// record number (values are trimmed first). Rejections:
//   kUnreadable     the reader could not read the record (quoting, a field or record too long)
//   kEmptyDeviceNo  the device_no cell is empty
//   kBadText        a stored cell (device_no, device_name, device_model, device_type,
//                   manufacturer, iccid_1..iccid_4; the field is named by its column) holds a NUL
//                   byte or invalid UTF-8
Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source);

// As parseDeviceCSV, but each row goes to `sink`, in file order, instead of into rows, which
// stays empty. A row held as a deviceRow costs about four times the bytes of its line (measured
// in bench/csv); a caller that keeps every row of a large file should keep them packed.
using deviceRowSink = std::function<void(deviceRow&& row)>;
Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source, const deviceRowSink& sink);

}  // namespace tarven::task
