// The cluster topology: learns which master serves each hash slot (CLUSTER SLOTS), sends every
// call to the master of its keys' slot, follows MOVED (patching the map, then reloading it) and
// ASK (ASKING, then the command, on the importing node), waits out TRYAGAIN and CLUSTERDOWN, and
// keeps retrying a master that cannot be reached (its replica is being promoted) with a backoff,
// reloading the map, for up to failover_wait within the call's deadline.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "redis/command_traits.h"
#include "redis/node_pool.h"
#include "redis/pending.h"
#include "redis/slot.h"
#include "redis/topology.h"

namespace tarven::redis::detail {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

constexpr int kMaxRedirects = 16;
// A reload of the slot map right after another one learns nothing new.
constexpr auto kMinReloadGap = 100ms;

struct SlotMap {
  std::vector<std::string> masters;
  std::vector<std::string> replicas;
  std::array<int16_t, kSlotCount> owner{};  // index into masters, -1: no master

  SlotMap() { owner.fill(-1); }
  const std::string* Owner(int slot) const {
    return owner[slot] < 0 ? nullptr : &masters[owner[slot]];
  }
  int16_t Index(const std::string& address) {
    auto it = std::find(masters.begin(), masters.end(), address);
    if (it != masters.end()) return static_cast<int16_t>(it - masters.begin());
    masters.push_back(address);
    return static_cast<int16_t>(masters.size() - 1);
  }
};

// "host:port" of one node entry of CLUSTER SLOTS; an empty or unknown host means the host of the
// node that answered.
std::optional<std::string> NodeAddress(const Reply& node, const std::string& asked_host) {
  if (node.elements.size() < 2 || node.elements[1].type != Reply::Type::kInteger) {
    return std::nullopt;
  }
  std::string host = node.elements[0].str;
  if (host.empty() || host == "?") host = asked_host;
  return host + ":" + std::to_string(node.elements[1].integer);
}

Result<std::shared_ptr<const SlotMap>> ParseSlots(const Reply& reply,
                                                  const std::string& asked_host) {
  if (reply.type != Reply::Type::kArray || reply.elements.empty()) {
    return Error(kRedisError, "redis CLUSTER SLOTS: no slot is served");
  }
  auto map = std::make_shared<SlotMap>();
  for (const Reply& range : reply.elements) {
    if (range.elements.size() < 3) continue;
    const int64_t first = range.elements[0].integer, last = range.elements[1].integer;
    auto master = NodeAddress(range.elements[2], asked_host);
    if (!master || first < 0 || last >= kSlotCount || first > last) continue;
    const int16_t index = map->Index(*master);
    std::fill(map->owner.begin() + first, map->owner.begin() + last + 1, index);
    for (size_t i = 3; i < range.elements.size(); ++i) {
      auto replica = NodeAddress(range.elements[i], asked_host);
      if (replica &&
          std::find(map->replicas.begin(), map->replicas.end(), *replica) == map->replicas.end()) {
        map->replicas.push_back(*replica);
      }
    }
  }
  return std::shared_ptr<const SlotMap>(std::move(map));
}

// A redirection reply: the unit it answers ran nothing.
bool Refused(const Reply& r) {
  return ReplyStartsWith(r, "MOVED ") || ReplyStartsWith(r, "ASK ") ||
         ReplyStartsWith(r, "TRYAGAIN") || ReplyStartsWith(r, "CLUSTERDOWN");
}

// "MOVED <slot> <host>:<port>" or "ASK ...": the slot and the address (an empty host is the
// host of the node that answered).
std::optional<std::pair<int, std::string>> RedirectTarget(const std::string& text,
                                                          const std::string& from_host) {
  const auto first = text.find(' '), second = text.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  int slot = -1;
  auto [end, ec] = std::from_chars(text.data() + first + 1, text.data() + second, slot);
  if (ec != std::errc() || slot < 0 || slot >= kSlotCount) return std::nullopt;
  std::string address = text.substr(second + 1);
  if (!address.empty() && address[0] == ':') address = from_host + address;
  return std::pair{slot, address};
}

class ClusterTopology final : public Topology {
 public:
  explicit ClusterTopology(const Options& options)
      : node_options_(NodeOptions(options)),
        seeds_(StartAddresses(options)),
        failover_wait_(options.failover_wait) {}

  Result<std::vector<Reply>> Run(const Context& ctx,
                                 const std::vector<std::vector<std::string>>& commands,
                                 std::chrono::nanoseconds extra_read) override {
    auto slot = SlotOf(commands);
    if (!slot) return slot.error();
    if (!*slot && commands.size() == 1) {
      const Spread spread = KeylessSpread(commands[0]);
      if (spread != Spread::kOneNode) return OnMasters(ctx, commands, spread);
    }
    return Routed(ctx, commands, *slot, extra_read);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [_, pool] : pools_)
      pool->Close();
  }

  // Every pool's connections and waits, but the size of the current masters' pools only: the
  // seeds and the nodes that are no longer masters keep a pool that carries no call.
  PoolStats Stats() override {
    std::lock_guard lock(mu_);
    PoolStats total;
    for (auto& [address, pool] : pools_) {
      PoolStats stats = pool->Stats();
      if (!map_ ||
          std::find(map_->masters.begin(), map_->masters.end(), address) == map_->masters.end()) {
        stats.max_open = 0;
      }
      total += stats;
    }
    return total;
  }

 private:
  static Options NodeOptions(Options o) {
    o.db = 0;  // a cluster has database 0 only
    return o;
  }

  // The one slot that every key of the commands hashes to; none when they hold no key.
  static Result<std::optional<int>> SlotOf(const std::vector<std::vector<std::string>>& commands) {
    std::optional<int> slot;
    std::string_view first_key;
    for (const auto& cmd : commands) {
      for (std::string_view key : CommandKeys(cmd)) {
        const int s = KeySlot(key);
        if (!slot) {
          slot = s;
          first_key = key;
        } else if (s != *slot) {
          return Error(kRedisError, "redis cluster: the keys \"" + std::string(first_key) +
                                        "\" (slot " + std::to_string(*slot) + ") and \"" +
                                        std::string(key) + "\" (slot " + std::to_string(s) +
                                        ") of one " +
                                        (commands.size() == 1 ? "command" : "pipeline") +
                                        " are in different hash slots; give them one hash tag");
        }
      }
    }
    return slot;
  }

  Result<std::vector<Reply>> Routed(const Context& ctx,
                                    const std::vector<std::vector<std::string>>& commands,
                                    std::optional<int> slot, std::chrono::nanoseconds extra_read) {
    PendingUnits units(commands);
    Backoff backoff(ctx, failover_wait_);
    std::optional<std::string> ask;  // the node importing the slot, for the next attempt only
    int redirects = 0;
    for (;;) {
      auto target = ask ? Result<std::string>(*ask) : Target(ctx, slot);
      if (!target) {
        if (Closed() || ctx.Done() || !backoff.Wait()) return target.error();
        Reload(ctx);
        continue;
      }
      auto pool = PoolFor(*target);
      if (!pool) return pool.error();
      const bool asking = ask.has_value();
      ask.reset();
      bool request_left = false;
      auto replies = (*pool)->Run(ctx, units.Request(asking), extra_read, &request_left);
      if (!replies) {
        // The node is down or unreachable: unless the request may have been applied, wait for
        // the cluster to promote its replica and try the master that the map names then.
        if (ctx.Done() || (request_left && !units.resendable()) || !backoff.Wait()) {
          return replies.error();
        }
        Reload(ctx, *target);
        continue;
      }
      auto refused = units.Take(std::move(*replies), asking, Refused);
      if (!refused) return units.TakeReplies();
      if (++redirects > kMaxRedirects) {
        return Error(kRedisError,
                     "redis cluster: too many redirections, the last: " + refused->str);
      }
      const std::string from_host = (*pool)->endpoint().host;
      if (ReplyStartsWith(*refused, "MOVED ")) {
        if (auto moved = RedirectTarget(refused->str, from_host))
          Patch(moved->first, moved->second);
        Reload(ctx);
      } else if (ReplyStartsWith(*refused, "ASK ")) {
        if (auto asked = RedirectTarget(refused->str, from_host)) ask = asked->second;
      } else {  // TRYAGAIN (keys split by a migration) or CLUSTERDOWN (a failover under way)
        if (!backoff.Wait()) return units.TakeReplies();
        if (ReplyStartsWith(*refused, "CLUSTERDOWN")) Reload(ctx);
      }
    }
  }

  // The master of the slot, or some master for keyless commands; loads the map on first use.
  Result<std::string> Target(const Context& ctx, std::optional<int> slot) {
    auto map = Map(ctx);
    if (!map) return map.error();
    if (!slot) {
      if ((*map)->masters.empty()) return Error(kRedisError, "redis cluster: no master is known");
      return (*map)->masters[next_master_++ % (*map)->masters.size()];
    }
    if (const std::string* owner = (*map)->Owner(*slot)) return *owner;
    return Error(kRedisError, "redis cluster: no master serves hash slot " + std::to_string(*slot) +
                                  " (CLUSTERDOWN Hash slot not served)");
  }

  // A keyless command for every master: SCRIPT LOAD needs one success, FLUSHALL needs all.
  Result<std::vector<Reply>> OnMasters(const Context& ctx,
                                       const std::vector<std::vector<std::string>>& commands,
                                       Spread spread) {
    auto map = Map(ctx);
    if (!map) return map.error();
    std::optional<std::vector<Reply>> success;
    std::optional<Error> failure;
    for (const std::string& master : (*map)->masters) {
      auto pool = PoolFor(master);
      auto replies =
          pool ? (*pool)->Run(ctx, commands, 0ns) : Result<std::vector<Reply>>(pool.error());
      if (replies && replies->front().type != Reply::Type::kError) {
        if (!success) success = std::move(*replies);
      } else if (!failure) {
        failure = replies
                      ? Error(kReplyError, replies->front().str)
                      : Error::Wrap(kRedisError, "redis cluster node " + master, replies.error());
      }
    }
    if (success && (spread == Spread::kAnyMaster || !failure)) return std::move(*success);
    if (failure && failure->IsExactly(kReplyError)) {
      return std::vector<Reply>{Reply{Reply::Type::kError, failure->message(), 0, {}}};
    }
    return failure ? *failure : Error(kRedisError, "redis cluster: no master is known");
  }

  Result<std::shared_ptr<const SlotMap>> Map(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (map_) return map_;
    }
    Reload(ctx);
    std::lock_guard lock(mu_);
    if (map_) return map_;
    return Error::Wrap(kRedisError, "redis cluster: the slot map could not be loaded",
                       last_reload_error_.value_or(Error("no node was tried")));
  }

  // After MOVED: the slot's new master, until the next reload says more.
  void Patch(int slot, const std::string& address) {
    std::lock_guard lock(mu_);
    auto patched = std::make_shared<SlotMap>(map_ ? *map_ : SlotMap());
    patched->owner[slot] = patched->Index(address);
    map_ = std::move(patched);
  }

  // Loads the slot map from the first node that answers: the known masters, their replicas, then
  // the configured seeds; `failed`, a node whose call just failed (it may hang), is asked last.
  // One caller at a time; while one reloads, the others go on with the map they have (or wait for
  // it when there is none yet), and a reload right after another is skipped.
  void Reload(const Context& ctx, std::string_view failed = {}) {
    std::unique_lock reload(reload_mu_, std::defer_lock);
    if (!reload.try_lock()) {  // another caller is reloading; wait only when there is no map yet
      {
        std::lock_guard lock(mu_);
        if (map_) return;
      }
      reload.lock();
    }
    std::vector<std::string> candidates;
    {
      std::lock_guard lock(mu_);
      if (map_ && Clock::now() - last_reload_ < kMinReloadGap) return;
      if (map_) {
        candidates = map_->masters;
        candidates.insert(candidates.end(), map_->replicas.begin(), map_->replicas.end());
      }
    }
    for (const auto& s : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
        candidates.push_back(s);
      }
    }
    if (auto it = std::find(candidates.begin(), candidates.end(), failed); it != candidates.end()) {
      std::rotate(it, it + 1, candidates.end());
    }
    std::optional<Error> failure;
    for (const std::string& node : candidates) {
      if (ctx.Done()) break;
      auto map = LoadFrom(ctx, node);
      if (map) {
        std::lock_guard lock(mu_);
        map_ = std::move(*map);
        last_reload_ = Clock::now();
        last_reload_error_.reset();
        return;
      }
      failure = map.error();
    }
    std::lock_guard lock(mu_);
    last_reload_ = Clock::now();
    last_reload_error_ = failure;
  }

  Result<std::shared_ptr<const SlotMap>> LoadFrom(const Context& ctx, const std::string& node) {
    auto pool = PoolFor(node);
    if (!pool) return pool.error();
    auto replies = (*pool)->Run(ctx, {{"CLUSTER", "SLOTS"}}, 0ns);
    if (!replies) return replies.error();
    const Reply& r = replies->front();
    if (r.type == Reply::Type::kError) {
      return Error::Wrap(kRedisError, "redis CLUSTER SLOTS from " + node,
                         Error(kReplyError, r.str));
    }
    return ParseSlots(r, (*pool)->endpoint().host);
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  Result<std::shared_ptr<NodePool>> PoolFor(const std::string& address) {
    std::lock_guard lock(mu_);
    if (closed_) return Error(kRedisError, "redis client is closed");
    auto it = pools_.find(address);
    if (it != pools_.end()) return it->second;
    auto endpoint = ParseAddress(address);
    if (!endpoint) return endpoint.error();
    auto pool = std::make_shared<NodePool>(node_options_, *endpoint, false);
    pools_.emplace(address, pool);
    return pool;
  }

  const Options node_options_;
  const std::vector<std::string> seeds_;
  const std::chrono::nanoseconds failover_wait_;

  std::mutex reload_mu_;  // held during a reload, before mu_
  std::mutex mu_;
  std::shared_ptr<const SlotMap> map_;
  Clock::time_point last_reload_{};
  std::optional<Error> last_reload_error_;
  std::map<std::string, std::shared_ptr<NodePool>> pools_;
  bool closed_ = false;
  std::atomic<size_t> next_master_{0};
};

}  // namespace

std::unique_ptr<Topology> NewClusterTopology(const Options& options) {
  return std::make_unique<ClusterTopology>(options);
}

}  // namespace tarven::redis::detail
