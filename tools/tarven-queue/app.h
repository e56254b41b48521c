// The tool as a function: arguments in, text out, exit status back (0 success, 1 failure,
// 2 usage error). Errors are one line on `err`: "tarven-queue: <message>".
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "redis_env.h"

namespace tarven::queue_cli {

// `args` are the words after the program name.
int RunTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const EnvLookup& env);

}  // namespace tarven::queue_cli
