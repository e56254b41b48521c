#include "redis/client.h"

#include <csignal>
#include <future>
#include <map>
#include <mutex>

#include "redis/command_traits.h"
#include "redis/slot.h"
#include "redis/topology.h"

namespace tarven::redis {
namespace {

// Looks at the signal once per process, when the first Client is made, and leaves a handler the
// program has installed alone.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

Options Normalized(Options options) {
  using namespace std::chrono_literals;
  if (options.pool_size <= 0) options.pool_size = 10;
  if (options.failover_wait <= std::chrono::nanoseconds::zero()) options.failover_wait = 20s;
  if (options.sentinel_check_interval <= std::chrono::nanoseconds::zero()) {
    options.sentinel_check_interval = 1s;
  }
  return options;
}

std::unique_ptr<detail::Topology> NewTopology(const Options& options) {
  switch (options.mode) {
    case Mode::kCluster:
      return detail::NewClusterTopology(options);
    case Mode::kSentinel:
      return detail::NewSentinelTopology(options);
    case Mode::kSingle:
      break;
  }
  return detail::NewSingleTopology(options);
}

// The indices of the commands in each hash slot (-1: keyless), in order.
std::vector<std::vector<size_t>> SlotGroups(const std::vector<std::vector<std::string>>& commands) {
  std::map<int, std::vector<size_t>> by_slot;
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto keys = detail::CommandKeys(commands[i]);
    by_slot[keys.empty() ? -1 : KeySlot(keys.front())].push_back(i);
  }
  std::vector<std::vector<size_t>> groups;
  for (auto& [_, group] : by_slot)
    groups.push_back(std::move(group));
  return groups;
}

}  // namespace

std::optional<Mode> ModeNamed(std::string_view name) {
  if (name == "single") return Mode::kSingle;
  if (name == "cluster") return Mode::kCluster;
  if (name == "sentinel") return Mode::kSentinel;
  return std::nullopt;
}

Client::Client(Options options)
    : options_(Normalized(std::move(options))), topology_(NewTopology(options_)) {
  IgnoreSigpipeOnce();
}

// Defined here because destroying pool_ needs the complete Pool type, which the header only
// declares.
Client::~Client() = default;

const Options& Client::options() const {
  return options_;
}

PoolStats Client::Stats() const {
  return topology_->Stats();
}

Status Client::Ping(const Context& ctx) {
  auto reply = Command(ctx, {"PING"});
  if (!reply) return reply.error();
  if (reply->type != Reply::Type::kStatus || reply->str != "PONG") {
    return Error(kRedisError, "redis PING: unexpected reply \"" + reply->str + "\"");
  }
  return Ok();
}

Result<bool> Client::SetNXEX(const Context& ctx, std::string_view key, std::string_view value,
                             std::chrono::seconds ttl) {
  if (ttl.count() <= 0) return Error(kRedisError, "redis SET: the expiry must be positive");
  auto reply = Command(
      ctx, {"SET", std::string(key), std::string(value), "NX", "EX", std::to_string(ttl.count())});
  if (!reply) return reply.error();
  // With NX, the server answers nil when the key already exists.
  return !reply->is_nil();
}

Result<Reply> Client::Command(const Context& ctx, const std::vector<std::string>& args) {
  return BlockingCommand(ctx, std::chrono::nanoseconds::zero(), args);
}

Result<Reply> Client::BlockingCommand(const Context& ctx, std::chrono::nanoseconds block,
                                      const std::vector<std::string>& args) {
  if (args.empty()) return Error(kRedisError, "redis command is empty");
  auto replies = topology_->Run(ctx, {args}, block);
  if (!replies) return replies.error();
  Reply& reply = replies->front();
  if (reply.type == Reply::Type::kError) return Error(kReplyError, std::move(reply.str));
  return std::move(reply);
}

Result<std::vector<Reply>> Client::Pipeline(const Context& ctx,
                                            const std::vector<std::vector<std::string>>& commands) {
  return BlockingPipeline(ctx, std::chrono::nanoseconds::zero(), commands);
}

Result<std::vector<Reply>> Client::BlockingPipeline(
    const Context& ctx, std::chrono::nanoseconds block,
    const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty()) return std::vector<Reply>{};
  for (const auto& cmd : commands) {
    if (cmd.empty()) return Error(kRedisError, "redis pipeline holds an empty command");
  }
  return topology_->Run(ctx, commands, block);
}

Result<std::vector<Reply>> Client::PipelineBySlot(
    const Context& ctx, const std::vector<std::vector<std::string>>& commands,
    const std::vector<std::string>& group_tail, std::vector<std::optional<Error>>* failures) {
  const auto run =
      [&](const std::vector<std::vector<std::string>>& batch) -> Result<std::vector<Reply>> {
    if (group_tail.empty()) return Pipeline(ctx, batch);
    auto with_tail = batch;
    with_tail.push_back(group_tail);
    auto replies = Pipeline(ctx, with_tail);
    if (replies) replies->pop_back();
    return replies;
  };
  if (failures != nullptr) failures->assign(commands.size(), std::nullopt);
  const auto groups =
      options_.mode == Mode::kCluster ? SlotGroups(commands) : std::vector<std::vector<size_t>>{};
  if (groups.size() <= 1) return run(commands);
  const auto batch_of = [&](const std::vector<size_t>& group) {
    std::vector<std::vector<std::string>> batch;
    for (size_t i : group)
      batch.push_back(commands[i]);
    return batch;
  };
  std::vector<std::future<Result<std::vector<Reply>>>> others;
  for (size_t g = 1; g < groups.size(); ++g)
    others.push_back(std::async(std::launch::async, run, batch_of(groups[g])));
  auto first = run(batch_of(groups.front()));
  std::vector<Reply> replies(commands.size());
  std::optional<Error> failure;
  size_t failed = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    auto got = g == 0 ? std::move(first) : others[g - 1].get();
    if (!got) {
      if (!failure) failure = got.error();
      ++failed;
      for (size_t i : groups[g]) {
        if (failures != nullptr) (*failures)[i] = got.error();
      }
      continue;
    }
    for (size_t j = 0; j < groups[g].size(); ++j)
      replies[groups[g][j]] = std::move((*got)[j]);
  }
  if (failure && (failures == nullptr || failed == groups.size())) return *failure;
  return replies;
}

Status Client::Close() {
  topology_->Close();
  return Ok();
}

}  // namespace tarven::redis
