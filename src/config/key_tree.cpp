/*
 * Flattens a YAML document into a sorted map from lower-case dotted keys to scalar text, then
 * answers lookups from the environment first and that map second. Lookups lower-case their key
 * too, so all sides compare alike.
 */
#include "config/key_tree.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarven::config {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Status Flatten(const YAML::Node& node, const std::string& prefix,
               std::map<std::string, std::string>& out) {
  for (const auto& entry : node) {
    // Keys that differ only in case become one key, and the later scalar overwrites the earlier.
    const std::string key = prefix + Lower(entry.first.as<std::string>());
    const YAML::Node& value = entry.second;
    if (value.IsMap()) {
      Status nested = Flatten(value, key + ".", out);
      if (!nested.ok()) return nested;
    } else if (value.IsSequence()) {
      return Error("key " + key + " holds a list; only mappings and scalars are supported");
    } else if (value.IsScalar()) {
      out[key] = value.Scalar();
    }
    // A null value leaves the key unset: its field keeps its zero value.
  }
  return Ok();
}

}  // namespace

std::string EnvVarName(std::string_view key) {
  std::string name = "TARVEN_";
  for (char c : key) {
    name.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

Status KeyTree::ReadYaml(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsNull() && !root.IsMap()) return Error("the document is not a mapping");
    std::map<std::string, std::string> leaves;
    if (root.IsMap()) {
      Status flattened = Flatten(root, "", leaves);
      if (!flattened.ok()) return flattened;
    }
    // Replaced only after the whole document has been flattened, so a failed read keeps the
    // previous defaults.
    defaults_ = std::move(leaves);
    return Ok();
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

void KeyTree::BindEnv(std::string_view key) {
  bound_.insert(Lower(key));
}

std::optional<std::string> KeyTree::Get(std::string_view key) const {
  const std::string lower = Lower(key);
  const auto found = defaults_.find(lower);
  if (found != defaults_.end() || bound_.contains(lower)) {
    std::optional<std::string> value = env_(EnvVarName(lower));
    // An empty variable counts as unset, so the environment cannot blank out a default. An empty
    // default, though, is returned as an empty string, not as nullopt.
    if (value && !value->empty()) return value;
  }
  if (found == defaults_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> KeyTree::EntriesOf(std::string_view key) const {
  const std::string prefix = Lower(key) + ".";
  std::vector<std::string> names;
  // The map is sorted, so the keys with this prefix are adjacent and the scan can stop at the
  // first one without it.
  for (auto it = defaults_.lower_bound(prefix); it != defaults_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    const std::string name = it->first.substr(prefix.size());
    // For "queue.queues", the key "queue.queues.low" yields "low", while "queue.queues.low.x" lies
    // a level deeper and is skipped.
    if (name.find('.') == std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace tarven::config
