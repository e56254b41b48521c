// Loading the configuration: built-in defaults, overridden by TARVEN_* environment variables,
// decoded into a Config and validated.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "config/embedded.h"
#include "config/key_tree.h"

namespace tarven::config {

// Supplies the text of the default configuration file.
using DefaultsSource = std::function<Result<std::string_view>()>;

// Loads the built-in defaults (getEmbeddedConfig) overridden by the process environment. Call once
// at start-up: it reads the environment without synchronisation.
Result<Config> Load();

// Load with the environment, and for tests the default file, taken from the given sources.
//
// A variable that is set and not empty overrides its key; an empty one is ignored. Failures:
// "读取嵌入配置失败: <cause>" when the defaults cannot be read, "解析嵌入配置失败: <cause>" when
// they are not a YAML mapping, "反序列化配置失败: <key>: <reason>" when a value does not decode
// into its field's type; then the errors of Config::ValidateRequired and Config::Validate,
// unchanged. No partial configuration is returned.
Result<Config> Load(const EnvLookup& env, const DefaultsSource& defaults = getEmbeddedConfig);

}  // namespace tarven::config
