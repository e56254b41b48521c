/*
 * Turns words into a CommandLine and reads typed values back out of it. ParseCommandLine keeps
 * option values as raw text; IntegerOption checks that text later, when a command asks for the
 * number. Mistakes come back as UsageError results, so callers test each Result before using it.
 */
#include "command_line.h"

#include <charconv>

namespace tarven::queue_cli {

Error UsageError(std::string text) {
  return Error(kUsageError, std::move(text));
}

const std::string* CommandLine::Option(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& words,
                                     const std::set<std::string>& value_options) {
  CommandLine line;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" is shorter than two characters and so counts as positional, as does every word
    // after "--".
    if (options_ended || word.size() < 2 || word[0] != '-') {
      line.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else {
      const size_t eq = word.find('=');
      const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (!word.starts_with("--") || !value_options.contains(name)) {
        return UsageError("unknown option \"" + word + "\"");
      }
      if (line.options.contains(name)) return UsageError("option --" + name + " given twice");
      if (eq != std::string::npos) {
        line.options[name] = word.substr(eq + 1);
      } else if (i + 1 < words.size()) {
        // The next word is the value even if it starts with a dash, so "--max-retry -1" reaches
        // the range check.
        line.options[name] = words[++i];
      } else {
        return UsageError("option --" + name + " needs a value");
      }
    }
  }
  return line;
}

Result<int64_t> IntegerOption(const CommandLine& line, const std::string& name, int64_t low,
                              int64_t high, int64_t fallback) {
  const std::string* text = line.Option(name);
  if (text == nullptr) return fallback;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars accepts no leading space or plus sign and stops at the first non-digit, so "20x"
  // leaves stop short of end and is refused. A number too big for int64_t sets ec.
  const auto [stop, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || stop != end || ec != std::errc() || value < low || value > high) {
    return UsageError("--" + name + " must be an integer from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", got \"" + *text + "\"");
  }
  return value;
}

}  // namespace tarven::queue_cli
