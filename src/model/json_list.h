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

// The cards of a card import held compactly: every ICCID and MSISDN in one buffer, with two
// offsets per card, instead of two strings per card (a million cards take about a third of the
// memory). The store sends them as two text arrays from which the server builds the card_list
// column.
class PackedCardList {
 public:
  struct Card {
    std::string_view iccid;
    std::string_view msisdn;
  };

  PackedCardList() = default;
  PackedCardList(PackedCardList&&) noexcept = default;
  PackedCardList& operator=(PackedCardList&&) noexcept = default;
  PackedCardList(const PackedCardList&) = delete;
  PackedCardList& operator=(const PackedCardList&) = delete;

  void Add(std::string_view iccid, std::string_view msisdn);
  size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  // The views live as long as the list is neither changed nor destroyed.
  Card operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[2 * i - 1];
    const std::string_view bytes(bytes_);
    return {bytes.substr(begin, ends_[2 * i] - begin),
            bytes.substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i])};
  }

 private:
  std::string bytes_;         // ICCID then MSISDN of each card, back to back
  std::vector<size_t> ends_;  // where each card's ICCID, then its MSISDN, ends in bytes_
};

}  // namespace tarven::model
