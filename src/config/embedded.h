// The built-in default configuration (defaults/config.yaml), compiled into the program.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tarven::config {

// The bytes of the built-in defaults/config.yaml, which live in the program image for its whole
// life. Returns a Result like any other source of the configuration file; this one never fails,
// since the build stops when the file is missing or empty.
Result<std::string_view> getEmbeddedConfig();

}  // namespace tarven::config
