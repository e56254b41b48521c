// The two list types stored in jsonb columns: the cards of a card import job (CardListJSON) and
// the skipped or failed rows of an import (ImportResultItems).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tarven::model {

// A column value as the data layer hands it to Scan: SQL NULL, the bytes of a json or jsonb
// value, or a value of another kind (text, a number), which Scan leaves alone.
struct SqlNull {};
struct SqlBytes {
  std::string_view bytes;
};
using ScanValue = std::variant<SqlNull, SqlBytes, std::string_view, int64_t, double, bool>;

struct CardItem {
  std::string iccid;
  std::string msisdn;
};

struct ImportResultItem {
  int64_t line = 0;
  std::string iccid;   // a device import puts the device number here
  std::string msisdn;  // left out of the JSON when empty
  std::string reason;
};

// A list that may be absent (never created, or JSON null) as well as empty.
template <class Item>
struct JsonList {
  std::optional<std::vector<Item>> items;

  // The JSON text for the column: "[]" when absent. Never SQL NULL.
  std::string Value() const;
  // NULL gives an empty list; bytes are decoded (null gives an absent list, keys match without
  // regard to case, unknown keys are ignored); any other kind of value is ignored. On a decoding
  // error the list is left as it was.
  Status Scan(const ScanValue& value);
};

using CardListJSON = JsonList<CardItem>;
using ImportResultItems = JsonList<ImportResultItem>;

}  // namespace tarven::model
