/*
 * Checks a Prometheus text exposition strictly and turns it into families and samples that tests
 * can query. ParseExposition gives the text to a new Parser, which sends each line to Comment or
 * Sample and stops at the first error. The parser works on one current family: HELP and TYPE open
 * it, samples join it, and CloseFamily judges it as a whole when another name opens or the text
 * ends. Histogram groups last for one family, while the keys of series seen are kept for the whole
 * text. CheckConventions looks at the parsed result, and ParseStrictly runs both steps.
 */
#include "metrics/exposition_check.h"

#include <charconv>
#include <cmath>
#include <regex>
#include <set>

namespace tarven::testing {
namespace {

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");
// The sign belongs to numbers and Inf but not to NaN, so "-Inf" matches and "+NaN" does not. It
// also keeps out spellings such as "inf" or "nan", which std::from_chars would accept.
const std::regex kFloat(R"([+-]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?|Inf)|NaN)");

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 shifted right by 5 is 6, so two bytes.
    // A continuation byte in this place gives 0, which has to be refused at once, as the loop
    // would not move on.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::optional<double> ParseFloat(const std::string& text) {
  if (!std::regex_match(text, kFloat)) return std::nullopt;
  if (text == "NaN") return std::nan("");
  if (text == "+Inf" || text == "Inf") return INFINITY;
  if (text == "-Inf") return -INFINITY;
  // std::from_chars takes a leading minus but no plus, so the plus is stepped over. text[0] exists
  // because the pattern matches no empty string.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  double v = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  // A number too large for a double, such as 1e999, passes the pattern but fails here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads an escaped text up to `end` (or the end of the line); only \\, \n and, in label values,
// \" are allowed escapes.
std::optional<std::string> Unescape(std::string_view& in, bool label_value) {
  std::string out;
  while (!in.empty()) {
    const char c = in.front();
    // The closing quote stays in the input; Labels removes it. HELP texts have no such end and run
    // to the end of the line.
    if (label_value && c == '"') return out;
    in.remove_prefix(1);
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (in.empty()) return std::nullopt;
    const char e = in.front();
    in.remove_prefix(1);
    if (e == '\\') {
      out.push_back('\\');
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == '"' && label_value) {
      out.push_back('"');
    } else {
      return std::nullopt;
    }
  }
  if (label_value) return std::nullopt;  // no closing quote
  return out;
}

// What is known of one histogram series. Sum and count are optional so that a missing line differs
// from a zero, and once either is set no further bucket may follow.
struct HistogramGroup {
  std::vector<std::pair<double, double>> buckets;  // le, count, in order of appearance
  std::optional<double> sum, count;
};

// Good for one run: the result is moved out at the end and the series seen are not cleared, so
// each text needs a parser of its own.
class Parser {
 public:
  Result<Exposition> Run(std::string_view text) {
    if (!ValidUtf8(text)) return Error("exposition is not valid UTF-8");
    // The final newline is also what makes the loop work: find always meets one, so eol + 1 never
    // passes the end. An empty text is accepted and gives no families.
    if (!text.empty() && text.back() != '\n') return Error("exposition does not end in a newline");
    int number = 0;
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 1);
      ++number;
      Status st = line.starts_with("#") ? Comment(line) : Sample(line);
      if (!st.ok()) return Error::Wrap("line " + std::to_string(number), st.error());
    }
    // No further name comes to close the last family, so without this call its missing +Inf bucket
    // or _count would go unnoticed.
    if (Status st = CloseFamily(); !st.ok()) return st.error();
    return std::move(out_);
  }

 private:
  Status Comment(std::string_view line) {
    const bool help = line.starts_with("# HELP ");
    if (!help && !line.starts_with("# TYPE ")) return Error("comment other than HELP or TYPE");
    line.remove_prefix(7);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return Error("HELP or TYPE without text");
    const std::string name(line.substr(0, space));
    std::string_view rest = line.substr(space + 1);
    if (!std::regex_match(name, kMetricName)) return Error("bad metric name \"" + name + "\"");
    // HELP and TYPE may come in either order, as the second one finds its name already current. A
    // name that returns after another family was opened is refused, because a family must stand in
    // one block.
    if (name != current_) {
      if (Status st = CloseFamily(); !st.ok()) return st;
      if (out_.families.count(name)) return Error("family \"" + name + "\" appears again");
      current_ = name;
      out_.families[name].name = name;
    }
    ParsedFamily& family = out_.families[name];
    if (!family.samples.empty()) return Error("HELP or TYPE after samples of \"" + name + "\"");
    if (help) {
      // A flag and not a test of the stored text, since a HELP with an empty text is allowed and
      // must still count as the first.
      if (seen_help_) return Error("second HELP for \"" + name + "\"");
      seen_help_ = true;
      auto text = Unescape(rest, false);
      if (!text) return Error("bad escape in HELP of \"" + name + "\"");
      family.help = *text;
      return Ok();
    }
    if (!family.type.empty()) return Error("second TYPE for \"" + name + "\"");
    if (rest != "counter" && rest != "gauge" && rest != "histogram") {
      return Error("unexpected type \"" + std::string(rest) + "\"");
    }
    family.type = rest;
    return Ok();
  }

  // The family a sample name belongs to: the current family, directly or through a histogram
  // suffix.
  Result<std::string> FamilyOf(const std::string& name) {
    if (current_.empty()) return Error("sample \"" + name + "\" before any TYPE");
    const std::string& type = out_.families[current_].type;
    if (type.empty()) return Error("sample \"" + name + "\" of a family without TYPE");
    // A histogram has no sample under its bare name: for a family x only x_bucket, x_sum and
    // x_count belong to it, while a counter or gauge takes its own name alone.
    if (type != "histogram" && name == current_) return current_;
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (name == current_ + suffix) return current_;
      }
    }
    return Error("sample \"" + name + "\" outside its family (current family \"" + current_ +
                 "\")");
  }

  // Expects the input at the opening brace and leaves it just after the closing one, where Sample
  // looks for the blank. Empty braces are accepted, a comma before the closing brace is not.
  Status Labels(std::string_view& in, LabelMap& labels) {
    in.remove_prefix(1);  // '{'
    while (true) {
      if (in.starts_with("}")) break;
      const size_t eq = in.find('=');
      if (eq == std::string_view::npos) return Error("label without '='");
      const std::string name(in.substr(0, eq));
      if (!std::regex_match(name, kLabelName) || name.starts_with("__")) {
        return Error("bad label name \"" + name + "\"");
      }
      in.remove_prefix(eq + 1);
      if (!in.starts_with("\"")) return Error("label value not quoted");
      in.remove_prefix(1);
      auto value = Unescape(in, true);
      if (!value) return Error("bad label value of \"" + name + "\"");
      // Something is there to remove: Unescape succeeds for a label value only when it has stopped
      // at a quote.
      in.remove_prefix(1);  // closing quote
      if (!labels.emplace(name, *value).second) return Error("label \"" + name + "\" twice");
      if (in.starts_with(",")) {
        in.remove_prefix(1);
        if (in.starts_with("}")) return Error("trailing comma in labels");
        continue;
      }
      if (!in.starts_with("}")) return Error("labels not closed");
    }
    in.remove_prefix(1);
    return Ok();
  }

  Status Sample(std::string_view line) {
    if (line.empty()) return Error("blank line");
    size_t name_end = 0;
    while (name_end < line.size() && line[name_end] != '{' && line[name_end] != ' ')
      ++name_end;
    ParsedSample sample;
    sample.name = std::string(line.substr(0, name_end));
    if (!std::regex_match(sample.name, kMetricName)) {
      return Error("bad metric name \"" + sample.name + "\"");
    }
    std::string_view rest = line.substr(name_end);
    if (rest.starts_with("{")) {
      if (Status st = Labels(rest, sample.labels); !st.ok()) return st;
    }
    if (!rest.starts_with(" ")) return Error("no blank before the value");
    rest.remove_prefix(1);
    if (rest.find(' ') != std::string_view::npos) return Error("timestamp or extra field");
    auto value = ParseFloat(std::string(rest));
    if (!value) return Error("bad value \"" + std::string(rest) + "\"");
    sample.value = *value;
    Result<std::string> family = FamilyOf(sample.name);
    if (!family.ok()) return family.error();
    // The same name with the same labels may appear once in the whole text, so this set outlives
    // the family.
    if (!series_.insert(sample.name + Key(sample.labels)).second) {
      return Error("series " + sample.name + Key(sample.labels) + " twice");
    }
    // Comes before the move below, which leaves the sample empty.
    if (Status st = Record(out_.families[*family], sample); !st.ok()) return st;
    out_.families[*family].samples.push_back(std::move(sample));
    return Ok();
  }

  // Meant for comparison and messages, not as valid output: values are not escaped again and a
  // comma ends the list, as in {code="200",}.
  static std::string Key(const LabelMap& labels) {
    std::string key = "{";
    for (const auto& [k, v] : labels)
      key += k + "=\"" + v + "\",";
    return key + "}";
  }

  Status Record(const ParsedFamily& family, const ParsedSample& s) {
    // Written as a negation because every comparison with NaN is false; a plain "below zero" would
    // let NaN through.
    if (family.type == "counter" && !(s.value >= 0)) return Error("counter below zero or NaN");
    if (family.type != "histogram") return Ok();
    LabelMap group_labels = s.labels;
    const bool bucket = s.name == family.name + "_bucket";
    if (bucket != (group_labels.count("le") > 0)) return Error("\"le\" on a non-bucket or missing");
    const bool is_sum = s.name == family.name + "_sum";
    // Buckets and _count hold numbers of observations; _sum is exempt, as it may be fractional or
    // negative.
    if (!is_sum && (!(s.value >= 0) || std::floor(s.value) != s.value)) {
      return Error("histogram count not a whole number");
    }
    // Without le, all lines of one series meet in one group: x_bucket{a="1",le="5"} and
    // x_sum{a="1"} both go to {a="1",}.
    HistogramGroup& group = groups_[Key([&] {
      group_labels.erase("le");
      return group_labels;
    }())];
    if (bucket) {
      auto le = ParseFloat(s.labels.at("le"));
      if (!le || std::isnan(*le)) return Error("bad le \"" + s.labels.at("le") + "\"");
      if (group.sum || group.count) return Error("bucket after _sum or _count");
      if (!group.buckets.empty()) {
        // Compared as numbers, so le="1" followed by le="1.0" is refused although the two label
        // texts differ.
        if (*le <= group.buckets.back().first) return Error("buckets not ascending");
        // Each bucket includes the ones below it: 3 then 3 is fine, 3 then 2 is not.
        if (s.value < group.buckets.back().second) return Error("buckets not cumulative");
      }
      group.buckets.emplace_back(*le, s.value);
    } else if (is_sum) {
      group.sum = s.value;
    } else {
      group.count = s.value;
    }
    return Ok();
  }

  // Runs before a new name becomes current, so the messages still name the family being closed. On
  // the first call there is none yet, and nothing is checked.
  Status CloseFamily() {
    if (!current_.empty() && !seen_help_) return Error("family \"" + current_ + "\" has no HELP");
    for (const auto& [labels, g] : groups_) {
      const std::string where = " in " + current_ + labels;
      // Bounds ascend, so the last bucket is the widest. It has to be unbounded and hold as many
      // observations as _count reports.
      if (g.buckets.empty() || !std::isinf(g.buckets.back().first)) {
        return Error("no +Inf bucket" + where);
      }
      if (!g.sum || !g.count) return Error("_sum or _count missing" + where);
      if (*g.count != g.buckets.back().second)
        return Error("+Inf bucket differs from _count" + where);
    }
    groups_.clear();
    seen_help_ = false;
    return Ok();
  }

  Exposition out_;
  std::string current_;
  bool seen_help_ = false;
  std::map<std::string, HistogramGroup> groups_;  // of the current family, by labels without le
  std::set<std::string> series_;
};

}  // namespace

// The labels must match in full, le included for a bucket; a subset finds nothing. No result means
// that the series is absent, which differs from a value of 0.
std::optional<double> Exposition::Value(const std::string& name, const LabelMap& labels) const {
  for (const ParsedSample& s : Samples(name)) {
    if (s.labels == labels) return s.value;
  }
  return std::nullopt;
}

// Goes through all families instead of looking the name up, because histogram samples such as
// x_bucket are stored under the family x.
std::vector<ParsedSample> Exposition::Samples(const std::string& name) const {
  std::vector<ParsedSample> out;
  for (const auto& [family_name, family] : families) {
    for (const ParsedSample& s : family.samples)
      if (s.name == name) out.push_back(s);
  }
  return out;
}

Result<Exposition> ParseExposition(std::string_view text) {
  return Parser().Run(text);
}

Status CheckConventions(const Exposition& exposition) {
  static const std::regex kSnake("tarven_[a-z0-9_]+");
  for (const auto& [name, family] : exposition.families) {
    if (!std::regex_match(name, kSnake)) return Error("\"" + name + "\": not tarven_snake_case");
    // Both directions are checked, so _total marks counters and nothing else.
    if (family.type == "counter" && !name.ends_with("_total")) {
      return Error("counter \"" + name + "\" does not end in _total");
    }
    if (family.type != "counter" && name.ends_with("_total")) {
      return Error("\"" + name + "\" ends in _total but is no counter");
    }
    if (family.type == "histogram" && !name.ends_with("_seconds") && !name.ends_with("_bytes")) {
      return Error("histogram \"" + name + "\" has no base unit");
    }
    for (const ParsedSample& s : family.samples) {
      // A label with a task's id would start a new series for every task, and their number would
      // grow without end.
      if (s.labels.count("id") || s.labels.count("task_id")) {
        return Error("\"" + name + "\" has a per-task label");
      }
    }
  }
  return Ok();
}

// The conventions are checked only on a text that parsed, so a syntax error is reported first.
Result<Exposition> ParseStrictly(std::string_view text) {
  Result<Exposition> parsed = ParseExposition(text);
  if (!parsed.ok()) return parsed;
  if (Status conventions = CheckConventions(*parsed); !conventions.ok()) {
    return conventions.error();
  }
  return parsed;
}

}  // namespace tarven::testing
