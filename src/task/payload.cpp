/*
 * Copies chosen fields of a JSON object into typed variables and turns unusable payloads into
 * skip-retry errors. The caller lists keys with target pointers; each pointer's type selects the
 * Store overload that checks and converts the value. Fields are handled in list order up to the
 * first mismatch, so targets earlier in the list are already written when an error comes back.
 */
#include "task/payload.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "taskq/handler.h"

namespace tarven::task {
namespace {

using nlohmann::json;

// Names just the JSON type found, so the payload's content stays out of the message.
Error TypeError(std::string_view key, std::string_view expected, const json& value) {
  std::string text = "字段 ";
  text.append(key).append(" 类型无效: 需要 ").append(expected);
  text.append(", 实际为 ").append(value.type_name());
  return Error(std::move(text));
}

Status Store(std::string_view key, const json& value, std::string* out) {
  if (!value.is_string()) return TypeError(key, "string", value);
  *out = value.get<std::string>();
  return Ok();
}

Status Store(std::string_view key, const json& value, std::vector<std::string>* out) {
  if (!value.is_array()) return TypeError(key, "array of strings", value);
  // Filled aside so that a bad element leaves the target untouched. A null element becomes an
  // empty string: ["a", null] gives "a" and "".
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const json& item : value) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return TypeError(key, "array of strings", item);
    }
  }
  *out = std::move(items);
  return Ok();
}

Status Store(std::string_view key, const json& value, int64_t* out) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // 9223372036854775808 parses as unsigned but exceeds kMax and is refused; -5 takes the signed
  // branch; 3.0 is a float and fails both.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= kMax) {
    *out = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    *out = value.get<int64_t>();
  } else {
    return TypeError(key, "integer", value);
  }
  return Ok();
}

Status Store(std::string_view key, const json& value, bool* out) {
  if (!value.is_boolean()) return TypeError(key, "boolean", value);
  *out = value.get<bool>();
  return Ok();
}

Status DecodeFields(const json& object, std::initializer_list<JsonField> fields) {
  for (const JsonField& field : fields) {
    auto it = object.find(field.key);
    // An absent or null field keeps whatever value the target already had.
    if (it == object.end() || it->is_null()) continue;
    Status stored =
        std::visit([&](auto* target) { return Store(field.key, *it, target); }, field.target);
    if (!stored.ok()) return stored;
  }
  return Ok();
}

}  // namespace

Status DecodeJsonObject(std::string_view payload, std::initializer_list<JsonField> fields) {
  try {
    json doc = json::parse(payload);
    // A null payload succeeds with no target written, so required fields are the caller's to
    // check.
    if (doc.is_null()) return Ok();
    if (!doc.is_object()) {
      return Error(std::string("载荷不是 JSON 对象: ") + doc.type_name());
    }
    return DecodeFields(doc, fields);
  } catch (const json::exception& e) {
    return Error::Wrap("JSON 格式无效", Error(e.what()));
  }
}

Error RejectPayload(const logger::Logger& log, std::string_view message, const Error& cause,
                    const logger::Field& id_field, std::source_location loc) {
  log.Error(message, {logger::Err(cause), id_field}, loc);
  return Error::Wrap(taskq::kSkipRetry, message, cause);
}

}  // namespace tarven::task
