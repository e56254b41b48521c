// The configuration key tree: a default layer read from YAML and an environment overlay.
//
// Keys are dot-separated paths of the YAML mappings ("storage.s3.path_style"), matched without
// regard to case. A key is read from the environment when the default layer has it or when it
// was bound explicitly; a map entry that the default layer lacks is never looked up, so the
// environment cannot add entries to a map. Not safe for concurrent use; the loader owns one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarven::config {

// Looks up an environment variable: its value when set (possibly empty), nullopt otherwise.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// "TARVEN_" followed by the key in upper case with every "." replaced by "_".
std::string EnvVarName(std::string_view key);

class KeyTree {
 public:
  explicit KeyTree(EnvLookup env) : env_(std::move(env)) {}

  // Replaces the default layer with the scalar leaves of a YAML document. The document must be a
  // mapping (or empty); sequences are not part of the configuration.
  Status ReadYaml(std::string_view yaml);

  // Makes `key` overridable from the environment even when the default layer lacks it.
  void BindEnv(std::string_view key);

  // The environment value when it is set and not empty, else the default, else nullopt.
  std::optional<std::string> Get(std::string_view key) const;

  // The names of the scalar entries directly under the mapping `key` in the default layer.
  std::vector<std::string> EntriesOf(std::string_view key) const;

 private:
  std::map<std::string, std::string> defaults_;  // lower-case key -> scalar text
  std::set<std::string> bound_;
  EnvLookup env_;
};

}  // namespace tarven::config
