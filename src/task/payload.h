// Decoding and rejection of the JSON payloads of the request tasks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"

namespace tarven::task {

// One key of a payload object and where its value goes.
struct JsonField {
  using Target = std::variant<std::string*, std::vector<std::string>*, int64_t*, bool*>;
  std::string_view key;
  Target target;
};

// Decodes `payload`, a JSON object, into the targets of `fields`. A key that is absent or null
// leaves its target as it is, a null list entry becomes an empty string, and keys not listed are
// ignored. A value of another JSON type than its target's (a number for a string, a string for a
// list, a fraction or an integer beyond 64 bits for an integer) fails the whole decoding, as does
// a payload that is not JSON or not an object. The payload `null` decodes to no values.
Status DecodeJsonObject(std::string_view payload, std::initializer_list<JsonField> fields);

// Gives up a task whose payload cannot be decoded or fails validation: logs Error `message` with
// the cause under "error" and `id_field`, and returns "<message>: <cause>" marked skip-retry, so
// that the queue archives the task at once with an informative last error. The entry names the
// caller's position.
Error RejectPayload(const logger::Logger& log, std::string_view message, const Error& cause,
                    const logger::Field& id_field,
                    std::source_location loc = std::source_location::current());

}  // namespace tarven::task
