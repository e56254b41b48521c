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

// A wake token nobody took (the wait had ended already) is gone after this.
constexpr std::chrono::milliseconds kWakeTokenLife = std::chrono::minutes(1);

}  // namespace

Notifications::Notifications(tarven::redis::Client& blocking,
                             const std::map<std::string, QueueKeys>& keys, std::string wake_key)
    : blocking_(blocking), wake_key_(std::move(wake_key)) {
  keys_.push_back("BLPOP");
  for (const auto& [_, k] : keys)
    keys_.push_back(k.notify);
  keys_.push_back(wake_key_);
}

WaitFirst Notifications::Wait(std::chrono::nanoseconds timeout) const {
  std::vector<std::string> command = keys_;
  command.push_back(BlockSeconds(timeout));
  return WaitFirst{blocking_, std::move(command), timeout};
}

tarven::Status Notifications::Interrupt(const tarven::Context& ctx) {
  auto replies = blocking_.Pipeline(
      ctx,
      {{"LPUSH", wake_key_, "1"}, {"PEXPIRE", wake_key_, std::to_string(kWakeTokenLife.count())}});
  if (!replies) return tarven::Error::Wrap("end the wait for new tasks", replies.error());
  return tarven::Ok();
}

}  // namespace taskq
