#include "taskq/notifications.h"

#include <algorithm>
#include <cstdio>

namespace taskq {
namespace {

// BLPOP's time-out argument: seconds with a fraction; never 0, which would block for ever.
std::string BlockSeconds(std::chrono::nanoseconds d) {
  auto ms = std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 10);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace

Notifications::Notifications(tarven::redis::Client& blocking,
                             const std::map<std::string, QueueKeys>& keys,
                             std::chrono::nanoseconds timeout)
    : blocking_(blocking), timeout_(timeout) {
  command_.push_back("BLPOP");
  for (const auto& [_, k] : keys)
    command_.push_back(k.notify);
  command_.push_back(BlockSeconds(timeout));
}

tarven::Result<bool> Notifications::Wait(const tarven::Context& ctx) {
  auto reply = blocking_.BlockingCommand(ctx, timeout_, command_);
  if (!reply) return reply.error();
  return !reply->is_nil();
}

}  // namespace taskq
