/*
 * Turns one log entry into one piece of text, appended to a caller's buffer. EncodeEntry picks the
 * JSON or the console form, and both take time, caller and field text from the same helpers.
 * Fields are written in the same JSON syntax either way, each pair led by its own comma, so the
 * forms differ in how they deal with the first one. Nothing is kept between calls.
 */
#include "logger/entry_encoder.h"

#include "logger/json_text.h"

namespace tarven::logger {
namespace {

// The comma comes first, so the JSON form needs a member already in the object; level and time,
// written unconditionally, provide it.
void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  AppendJsonString(out, key);
  out += ':';
}

void AppendFieldValue(std::string& out, const Field& field) {
  switch (field.kind()) {
    case Field::Kind::kString:
      AppendJsonString(out, field.string_value());
      return;
    case Field::Kind::kInt:
      AppendInt(out, field.int_value());
      return;
    case Field::Kind::kUint:
      AppendUint(out, field.uint_value());
      return;
    case Field::Kind::kBool:
      out += field.bool_value() ? "true" : "false";
      return;
    case Field::Kind::kDuration:
      // A duration travels as nanoseconds in the integer slot: 100,000,000 comes out as 0.1.
      AppendSeconds(out, std::chrono::nanoseconds(field.int_value()));
      return;
    case Field::Kind::kError:
      AppendJsonString(out, field.error_value()->message());
      return;
    case Field::Kind::kRawJson:
      // Copied without quotes or escaping, so the caller must supply valid JSON, free of line
      // feeds if the entry is to stay on one line.
      out += field.string_value();
      return;
  }
}

// The fields as `,"key":value` pairs.
void AppendFields(std::string& out, std::span<const Field> fields) {
  for (const Field& field : fields) {
    AppendKey(out, field.key());
    AppendFieldValue(out, field);
  }
}

void EncodeJson(const Entry& entry, std::string& out) {
  out += R"({"level":")";
  AppendJsonEscaped(out, ColoredLevelName(entry.level));
  out += R"(","time":")";
  AppendLogTime(out, entry.time);
  out += '"';
  if (entry.caller != nullptr) {
    out += R"(,"caller":")";
    AppendCaller(out, *entry.caller);
    out += '"';
  }
  AppendKey(out, "msg");
  AppendJsonString(out, entry.message);
  AppendFields(out, entry.fields);
  if (!entry.stack_trace.empty()) {
    AppendKey(out, "stacktrace");
    AppendJsonString(out, entry.stack_trace);
  }
  out += "}\n";
}

void EncodeConsole(const Entry& entry, std::string& out) {
  AppendLogTime(out, entry.time);
  out += '\t';
  out += ColoredLevelName(entry.level);
  if (entry.caller != nullptr) {
    out += '\t';
    AppendCaller(out, *entry.caller);
  }
  out += '\t';
  out += entry.message;
  if (!entry.fields.empty()) {
    out += "\t{";
    const size_t first_comma = out.size();
    AppendFields(out, entry.fields);
    // AppendFields leaves `{,"rows":3`; dropping the byte at the remembered position gives
    // `{"rows":3`. The non-empty check above guarantees that this byte is the comma.
    out.erase(first_comma, 1);
    out += '}';
  }
  if (!entry.stack_trace.empty()) {
    out += '\n';
    out += entry.stack_trace;
  }
  out += '\n';
}

}  // namespace

void EncodeEntry(Encoding encoding, const Entry& entry, std::string& out) {
  if (encoding == Encoding::kJson) {
    EncodeJson(entry, out);
  } else {
    EncodeConsole(entry, out);
  }
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name() != nullptr ? loc.file_name() : "";
  if (path.empty() || loc.line() == 0) {
    out += "undefined";
    return;
  }
  // "src/logger/core.cpp" has its last slash at 10 and the one before at 3, leaving
  // "logger/core.cpp". With a single slash, as in "src/core.cpp", the path stays whole. A slash at
  // 0 skips the second search, because cut - 1 would wrap round.
  size_t cut = path.rfind('/');
  if (cut != std::string_view::npos && cut > 0) {
    cut = path.rfind('/', cut - 1);
    if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  }
  AppendJsonEscaped(out, path);
  out += ':';
  AppendUint(out, loc.line());
}

std::string_view ColoredLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::kInfo:
      return "\x1b[34mINFO\x1b[0m";
    case Level::kWarn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::kError:
      return "\x1b[31mERROR\x1b[0m";
    case Level::kFatal:
      return "\x1b[31mFATAL\x1b[0m";
  }
  // Reached only by a value outside the enumerators.
  return "\x1b[31mFATAL\x1b[0m";
}

}  // namespace tarven::logger
