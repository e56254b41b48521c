/*
 * Queues are sorted into groups that can share one BLPOP, and each group's command is built once,
 * up front. Wait copies that command and adds a time-out, Announces reads which list answered, and
 * Interrupt pushes to the group's wake list so that the same BLPOP returns. Group numbers index
 * groups_, which does not change after construction.
 */
#include "taskq/notifications.h"

#include <algorithm>
#include <cstdio>

#include "redis/slot.h"

namespace taskq {
namespace {

// BLPOP's time-out argument: seconds with a fraction; never 0, which would block for ever.
std::string BlockSeconds(std::chrono::nanoseconds d) {
  auto ms = std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 10);
  char buf[32];
  // Whole seconds and three padded digits: 1500 ms gives "1.500", while 5 ms is raised to 10 and
  // gives "0.010".
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

// A wake token nobody took (the wait had ended already) is gone after this.
constexpr std::chrono::milliseconds kWakeTokenLife = std::chrono::minutes(1);

}  // namespace

Notifications::Notifications(tarven::redis::Client& blocking,
                             const std::map<std::string, QueueKeys>& keys,
                             const std::string& server_id)
    : blocking_(blocking) {
  const bool by_slot = blocking.options().mode == tarven::redis::Mode::kCluster;
  std::map<int, size_t> group_of_slot;
  for (const auto& [_, k] : keys) {  // by name, so a group's first queue names its wake list
    // Without a cluster each queue gets slot 0, so they all fall into one group.
    const int slot = by_slot ? tarven::redis::KeySlot(k.notify) : 0;
    auto [it, added] = group_of_slot.emplace(slot, groups_.size());
    if (added) groups_.push_back(Group{k.Wake(server_id), {"BLPOP"}});
    groups_[it->second].blpop.push_back(k.notify);
    // Keyed by address: GroupOf finds only the QueueKeys objects of this very map, not copies.
    group_of_[&k] = it->second;
  }
  // The wake list goes last because BLPOP serves the first non-empty key, so a waiting
  // announcement wins over a wake token.
  for (Group& g : groups_)
    g.blpop.push_back(g.wake_key);
}

WaitFirst Notifications::Wait(size_t group, std::chrono::nanoseconds timeout) const {
  std::vector<std::string> command = groups_[group].blpop;
  command.push_back(BlockSeconds(timeout));
  return WaitFirst{blocking_, std::move(command), timeout};
}

bool Notifications::Announces(size_t group, const tarven::redis::Reply& waited) const {
  // BLPOP answers with the list's name and then the value, so the first element tells the source.
  return waited.type == tarven::redis::Reply::Type::kArray && !waited.elements.empty() &&
         waited.elements.front().str != groups_[group].wake_key;
}

tarven::Status Notifications::Interrupt(const tarven::Context& ctx, size_t group) {
  const std::string& key = groups_[group].wake_key;
  auto replies = blocking_.Pipeline(
      ctx, {{"LPUSH", key, "1"}, {"PEXPIRE", key, std::to_string(kWakeTokenLife.count())}});
  if (!replies) return tarven::Error::Wrap("end the wait for new tasks", replies.error());
  return tarven::Ok();
}

tarven::Status Notifications::InterruptAll(const tarven::Context& ctx) {
  tarven::Status result = tarven::Ok();
  for (size_t g = 0; g < groups_.size(); ++g) {
    // A failure does not keep the other groups from being woken; the first error is the one
    // returned.
    if (auto s = Interrupt(ctx, g); !s && result) result = s;
  }
  return result;
}

void Notifications::Remove(const tarven::Context& ctx) {
  std::vector<std::vector<std::string>> commands;
  for (const Group& g : groups_)
    commands.push_back({"DEL", g.wake_key});
  (void)blocking_.PipelineBySlot(ctx, commands);
}

}  // namespace taskq
