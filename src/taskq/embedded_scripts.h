// The texts of the Lua scripts in src/taskq/scripts/, embedded at build time. Each script is one
// atomic state change of the protocol in docs/queue-protocol.md.
#pragma once

#include <string_view>

namespace taskq::scripts {

extern const std::string_view kEnqueue;
extern const std::string_view kExchange;
extern const std::string_view kRenew;
extern const std::string_view kForward;
extern const std::string_view kTrim;
extern const std::string_view kCancel;
extern const std::string_view kDelete;
extern const std::string_view kMove;

}  // namespace taskq::scripts
