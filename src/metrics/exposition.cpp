/*
 * Turns metric snapshots into exposition text by appending to one string. WriteText emits the two
 * header lines of a family, then sends a plain sample straight to AppendSample and a histogram
 * sample through AppendHistogram, which calls AppendSample once per output line. Label values and
 * help texts pass through AppendEscaped, which relies on Utf8SequenceLength to step over whole
 * characters. The name checks stand apart: WriteText does not call them, so names must be checked
 * before a snapshot gets here.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarven::metrics {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  // `s` must not be empty, which the loop in AppendEscaped ensures. The cast matters because a
  // plain char may be signed, and bytes from 0x80 up would then compare as negative.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  uint32_t cp = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms, such as C0 80, which decodes to 0 although two bytes must encode
  // at least 0x80. Surrogates and values past the last code point are well-formed bit patterns but
  // not valid UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Appends `text` with backslash, newline and (when `quote`) double quote escaped, and every byte
// that does not start a valid UTF-8 sequence replaced by U+FFFD.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  while (!text.empty()) {
    const size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Advancing by a single byte keeps valid text right after a broken sequence: E2 82 41 gives
      // two replacement characters and then "A".
      text.remove_prefix(1);
      continue;
    }
    if (n == 1 && text[0] == '\\') {
      out.append("\\\\");
    } else if (n == 1 && text[0] == '\n') {
      out.append("\\n");
    } else if (n == 1 && quote && text[0] == '"') {
      out.append("\\\"");
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached just for a value outside the enumerators. With no default label, the compiler can
  // still warn when a new type lacks a case.
  return "untyped";
}

// One sample line: name{labels} value. `extra` is an additional label (the bucket's "le").
void AppendSample(std::string& out, std::string_view name, const FamilySnapshot& family,
                  const SampleSnapshot& sample, std::string_view extra_name,
                  std::string_view extra_value, std::string_view value) {
  out.append(name);
  const bool has_extra = !extra_name.empty();
  if (!family.label_names.empty() || has_extra) {
    out.push_back('{');
    for (size_t i = 0; i < family.label_names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(family.label_names[i]).append("=\"");
      // A sample with too few label values still shows all label names, the missing ones with an
      // empty value; surplus values are ignored.
      AppendEscaped(out, i < sample.label_values.size() ? sample.label_values[i] : "", true);
      out.push_back('"');
    }
    if (has_extra) {
      if (!family.label_names.empty()) out.push_back(',');
      // `extra_value` is not escaped, so callers must pass text that needs none, as bucket bounds
      // do.
      out.append(extra_name).append("=\"").append(extra_value).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

// The counts arrive cumulative, so nothing is summed here. Bounds 0.1 and 1 with counts 2 and 5
// and a total of 6 give le="0.1" 2, le="1" 5 and le="+Inf" 6.
void AppendHistogram(std::string& out, const FamilySnapshot& family, const SampleSnapshot& sample) {
  const std::string bucket = family.name + "_bucket";
  for (size_t i = 0; i < family.bounds.size(); ++i) {
    const uint64_t n = i < sample.cumulative_counts.size() ? sample.cumulative_counts[i] : 0;
    AppendSample(out, bucket, family, sample, "le", FormatValue(family.bounds[i]),
                 std::to_string(n));
  }
  AppendSample(out, bucket, family, sample, "le", "+Inf", std::to_string(sample.count));
  AppendSample(out, family.name + "_sum", family, sample, "", "", FormatValue(sample.sum));
  AppendSample(out, family.name + "_count", family, sample, "", "", std::to_string(sample.count));
}

}  // namespace

// NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
// Without a precision argument it picks the shortest text that reads back as the same double,
// which fits well within the 32 bytes.
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // A digit is accepted anywhere but in first place: "http2" passes, "2xx" does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  return IsValidMetricName(name) && name.find(':') == std::string_view::npos &&
         name.substr(0, 2) != "__";
}

std::string WriteText(std::span<const FamilySnapshot> families) {
  std::string out;
  for (const FamilySnapshot& family : families) {
    out.append("# HELP ").append(family.name).push_back(' ');
    // Help text stands outside quotes, so its double quotes stay as they are, unlike those in
    // label values.
    AppendEscaped(out, family.help, false);
    out.append("\n# TYPE ").append(family.name).push_back(' ');
    out.append(TypeName(family.type)).push_back('\n');
    for (const SampleSnapshot& sample : family.samples) {
      if (family.type == MetricType::kHistogram) {
        AppendHistogram(out, family, sample);
      } else {
        AppendSample(out, family.name, family, sample, "", "", FormatValue(sample.value));
      }
    }
  }
  return out;
}

}  // namespace tarven::metrics
