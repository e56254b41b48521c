// gzip compression of a finished file.
#pragma once

#include <string>

#include "common/error.h"

namespace tarven::logger {

// Compresses `source` at zlib's default level into `target` (replaced if present), created with
// the permission bits of `source`. A partly written `target` is removed on failure; `source` is
// left alone either way.
Status GzipFile(const std::string& source, const std::string& target);

}  // namespace tarven::logger
