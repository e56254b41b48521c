// The device file: CSV whose first record is a header naming the columns, in any order and any
// letter case. Recognised columns: device_no (required), device_name, device_model, device_type,
// max_sim_slots, manufacturer and iccid_1 to iccid_4; other columns are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "csv/byte_source.h"

namespace tarven::task {

inline const ErrorKind ErrMissingDeviceNoColumn{"CSV 缺少 device_no 列"};

// The slot count of a row whose file gives none, or one that is not a number, or 0.
inline constexpr int kDefaultMaxSimSlots = 4;

// One data record of the file.
struct deviceRow {
  int64_t Line = 0;      // record number: the header is 1, every later record the next number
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
  std::vector<deviceRow> rows;  // in file order
  int totalCount = 0;           // the number of rows
};

// Reads a device file to its end. A UTF-8 byte-order mark at the start is dropped, so a header
// saved by a spreadsheet program is recognised. Fails with the reader's "EOF" when the file holds
// no record at all, with the reader's error when the header is malformed, and with
// ErrMissingDeviceNoColumn. Data records never fail the parse: a malformed one is skipped without
// using up a line number, a record without a device number is dropped (its line number is used
// up), and values are trimmed.
Result<parsedDeviceFile> parseDeviceCSV(csv::ByteSource& source);

}  // namespace tarven::task
