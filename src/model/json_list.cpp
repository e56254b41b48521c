/*
 * Writes lists of cards and import results as JSON text for SQL storage and reads them back. Value
 * builds the text by hand through the AppendItem overload of the item type; Scan parses through
 * DecodeList, which hands each object member to the matching DecodeField. Decoding fills a
 * separate vector, so an error in Scan leaves the previous items untouched. PackedCardList is
 * independent of the JSON code and packs card strings into one buffer.
 */
#include "model/json_list.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "model/json_writer.h"

namespace tarven::model {
namespace {

using Json = nlohmann::ordered_json;

void AppendInt(std::string& out, int64_t v) {
  out += std::to_string(v);
}

constexpr std::string_view kCardOpen = "{\"iccid\":";
constexpr std::string_view kCardMiddle = ",\"msisdn\":";

void AppendCard(std::string& out, std::string_view iccid, std::string_view msisdn) {
  out += kCardOpen;
  AppendJsonString(out, iccid);
  out += kCardMiddle;
  AppendJsonString(out, msisdn);
  out += '}';
}

void AppendItem(std::string& out, const CardItem& item) {
  AppendCard(out, item.iccid, item.msisdn);
}

void AppendItem(std::string& out, const ImportResultItem& item) {
  out += "{\"line\":";
  AppendInt(out, item.line);
  out += ",\"iccid\":";
  AppendJsonString(out, item.iccid);
  // An empty msisdn is left out; on reading, a missing key leaves the field at its default.
  if (!item.msisdn.empty()) {
    out += ",\"msisdn\":";
    AppendJsonString(out, item.msisdn);
  }
  out += ",\"reason\":";
  AppendJsonString(out, item.reason);
  out += '}';
}

// Only `key` is lowered, so `field` must be given in lower case: "ICCID" matches "iccid". The cast
// is needed because std::tolower is undefined for negative char values.
bool SameKey(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != field[i]) return false;
  }
  return true;
}

Status Mismatch(const Json& value, std::string_view key, const char* type) {
  return Error(std::string("json: cannot unmarshal ") + value.type_name() + " into field " +
               std::string(key) + " of type " + type);
}

// JSON null leaves a field as it is; any value of the wrong type is an error.
Status Decode(const Json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Mismatch(value, key, "string");
  out = value.get<std::string>();
  return Ok();
}

Status Decode(const Json& value, std::string_view key, int64_t& out) {
  if (value.is_null()) return Ok();
  // An unsigned value above INT64_MAX would not fit `out`, so it is refused, not wrapped.
  // Fractional notation is refused as well, even 3.0, since the parser stores it as a float.
  if (value.is_number_integer() &&
      (value.is_number_unsigned() ? value.get<uint64_t>() <= INT64_MAX : true)) {
    out = value.get<int64_t>();
    return Ok();
  }
  return Mismatch(value, key, "int");
}

Status DecodeField(const std::string& key, const Json& value, CardItem& item) {
  if (SameKey(key, "iccid")) return Decode(value, key, item.iccid);
  if (SameKey(key, "msisdn")) return Decode(value, key, item.msisdn);
  // Unknown keys are skipped whatever the type of their value.
  return Ok();
}

Status DecodeField(const std::string& key, const Json& value, ImportResultItem& item) {
  if (SameKey(key, "line")) return Decode(value, key, item.line);
  if (SameKey(key, "iccid")) return Decode(value, key, item.iccid);
  if (SameKey(key, "msisdn")) return Decode(value, key, item.msisdn);
  if (SameKey(key, "reason")) return Decode(value, key, item.reason);
  return Ok();
}

template <class Item>
Result<std::optional<std::vector<Item>>> DecodeList(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  // JSON null yields no list at all, unlike SQL NULL, for which Scan sets an empty list. Value
  // writes "[]" for both.
  if (doc.is_null()) return std::optional<std::vector<Item>>();
  if (!doc.is_array()) {
    return Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into a list");
  }
  std::vector<Item> items(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const Json& element = doc[i];
    // A null element still takes its place as a default item, so [null, {...}] decodes to two
    // items.
    if (element.is_null()) continue;
    if (!element.is_object()) {
      return Error(std::string("json: cannot unmarshal ") + element.type_name() +
                   " into a list element");
    }
    // Members come in document order, so if an object holds both "iccid" and "ICCID", the later
    // one wins.
    for (const auto& [key, value] : element.items()) {
      if (Status s = DecodeField(key, value, items[i]); !s.ok()) return s.error();
    }
  }
  return std::optional(std::move(items));
}

}  // namespace

template <class Item>
std::string JsonList<Item>::Value() const {
  std::string out = "[";
  if (items) {
    for (const Item& item : *items) {
      // A length above 1 means an item already follows the bracket, so a comma is due.
      if (out.size() > 1) out += ',';
      AppendItem(out, item);
    }
  }
  out += ']';
  return out;
}

template <class Item>
Status JsonList<Item>::Scan(const ScanValue& value) {
  if (std::holds_alternative<SqlNull>(value)) {
    items.emplace();
    return Ok();
  }
  const auto* bytes = std::get_if<SqlBytes>(&value);
  if (bytes == nullptr) return Ok();
  Result<std::optional<std::vector<Item>>> decoded = DecodeList<Item>(bytes->bytes);
  if (!decoded.ok()) return decoded.error();
  items = std::move(*decoded);
  return Ok();
}

// Each card adds two end offsets, iccid then msisdn, and a string starts where the one before it
// ended. Adding ("8986", "139") and then ("8987", "") gives ends 4, 7, 11, 11; the repeated 11
// marks the empty msisdn. Both offsets must be pushed even for empty strings, or later cards would
// be read out of step.
void PackedCardList::Add(std::string_view iccid, std::string_view msisdn) {
  bytes_.append(iccid);
  ends_.push_back(bytes_.size());
  bytes_.append(msisdn);
  ends_.push_back(bytes_.size());
}

template struct JsonList<CardItem>;
template struct JsonList<ImportResultItem>;

}  // namespace tarven::model
