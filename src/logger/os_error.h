// Errors from failed system calls.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tarven::logger {

// "what: <system text of err>".
Error OsError(std::string_view what, int err);

}  // namespace tarven::logger
