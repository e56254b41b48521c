/*
 * Tracks which parts of a pipeline still need an answer while it is sent repeatedly, and spaces
 * out the attempts. Request builds what to send from pending_, and Take files the replies and
 * keeps only the refused units, so the two must alternate with the same `asking`. Backoff decides
 * separately whether and when another attempt may follow.
 */
#include "redis/pending.h"

#include <algorithm>

#include "redis/command_traits.h"

namespace tarven::redis::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstDelay = 25ms;
constexpr std::chrono::nanoseconds kMaxDelay = 500ms;

}  // namespace

bool ReplyStartsWith(const Reply& reply, std::string_view prefix) {
  return reply.type == Reply::Type::kError && reply.str.compare(0, prefix.size(), prefix) == 0;
}

PendingUnits::PendingUnits(const std::vector<std::vector<std::string>>& commands)
    : commands_(commands), replies_(commands.size()) {
  // GET, MULTI, SET, EXEC, GET gives the units [0,1), [1,4) and [4,5). A MULTI without an end runs
  // to the last command. Each command must have a name.
  for (size_t i = 0; i < commands.size();) {
    size_t end = i + 1;
    if (UpperName(commands[i][0]) == "MULTI") {
      while (end < commands.size()) {
        const std::string name = UpperName(commands[end++][0]);
        if (name == "EXEC" || name == "DISCARD") break;
      }
    }
    pending_.push_back(Unit{i, end});
    i = end;
  }
  original_units_ = pending_.size();
}

const std::vector<std::vector<std::string>>& PendingUnits::Request(bool asking) {
  if (!asking && pending_.size() == original_units_) return commands_;  // every unit pending
  request_.clear();
  for (const Unit& u : pending_) {
    if (asking) request_.push_back({"ASKING"});
    request_.insert(request_.end(), commands_.begin() + static_cast<ptrdiff_t>(u.begin),
                    commands_.begin() + static_cast<ptrdiff_t>(u.end));
  }
  return request_;
}

std::optional<Reply> PendingUnits::Take(std::vector<Reply> replies, bool asking,
                                        const std::function<bool(const Reply&)>& refused) {
  std::optional<Reply> first;
  std::vector<Unit> still;
  size_t at = 0;
  for (const Unit& u : pending_) {
    if (asking) ++at;  // the reply to ASKING
    bool unit_refused = false;
    for (size_t i = u.begin; i < u.end && at < replies.size(); ++i, ++at) {
      if (refused(replies[at])) {
        unit_refused = true;
        if (!first) first = replies[at];
      }
      // With `asking` and units [0,1) and [2,3) pending, replies 1 and 3 go to positions 0 and 2.
      // A refused reply is stored too, and overwritten by the next attempt's.
      replies_[i] = std::move(replies[at]);
    }
    if (unit_refused) still.push_back(u);
  }
  pending_ = std::move(still);
  return first;
}

bool PendingUnits::resendable() const {
  return std::all_of(pending_.begin(), pending_.end(), [this](const Unit& u) {
    for (size_t i = u.begin; i < u.end; ++i) {
      if (!Resendable(commands_[i])) return false;
    }
    return true;
  });
}

Backoff::Backoff(const Context& ctx, std::chrono::nanoseconds window)
    : ctx_(ctx), until_(Context::Clock::now() + window), delay_(kFirstDelay) {
  if (auto deadline = ctx.deadline()) until_ = std::min(until_, *deadline);
}

bool Backoff::Wait() {
  const auto left = until_ - Context::Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return false;
  if (ctx_.SleepFor(std::min<std::chrono::nanoseconds>(delay_, left))) return false;
  // The waits run 25, 50, 100, 200, 400 and then 500 ms. With a 100 ms window and instant
  // attempts, the third is cut to 25 ms and Wait returns false.
  delay_ = std::min(delay_ * 2, kMaxDelay);
  return Context::Clock::now() < until_;
}

}  // namespace tarven::redis::detail
