// The sentinel topology: the master is the one that the sentinels name for the configured master
// name; where they disagree (one has not yet learned of a failover), the answer with the highest
// configuration epoch wins. Every new connection to the master checks ROLE, so a server that is
// no longer a master is never written to. The sentinels are asked again on a connection error, a
// READONLY reply, a ROLE that is not master, and every sentinel_check_interval by a background
// thread, which moves the client to a new master within that interval of the sentinels' switch.
// While a sentinel reports a failover under way, no call is sent: the old master would still take
// writes that its replica, being promoted, will never have. Calls that fail or wait while a
// failover is under way are retried with a backoff for up to failover_wait within their deadline,
// unless they may have been applied.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "redis/command_traits.h"
#include "redis/node_pool.h"
#include "redis/pending.h"
#include "redis/topology.h"

namespace tarven::redis::detail {
namespace {

using namespace std::chrono_literals;

inline const ErrorKind kFailingOver{"redis sentinel: failover under way"};

// How long one sentinel may take to answer before the next is asked.
constexpr auto kSentinelAnswerTime = 1s;
// How often a caller waiting for another's discovery checks whether its context was cancelled.
constexpr auto kDiscoveryLockStep = 20ms;

// What one sentinel says of the master.
struct MasterView {
  std::string address;
  int64_t epoch = -1;
  bool failing_over = false;  // this sentinel is replacing the master right now
};

std::optional<std::string> Field(const Reply& flat, std::string_view name) {
  for (size_t i = 0; i + 1 < flat.elements.size(); i += 2) {
    if (flat.elements[i].str == name) return flat.elements[i + 1].str;
  }
  return std::nullopt;
}

Result<MasterView> ParseMaster(const Reply& r) {
  if (r.type == Reply::Type::kError) return Error(kReplyError, r.str);
  auto ip = Field(r, "ip"), port = Field(r, "port"), epoch = Field(r, "config-epoch");
  if (!ip || !port) return Error(kRedisError, "no master address in the reply");
  MasterView view{*ip + ":" + *port, -1, false};
  if (epoch) view.epoch = std::atoll(epoch->c_str());
  const std::string flags = Field(r, "flags").value_or("");
  view.failing_over = flags.find("failover_in_progress") != std::string::npos;
  return view;
}

// A demoted master refuses writes with READONLY before running them.
bool Refused(const Reply& r) {
  return ReplyStartsWith(r, "READONLY");
}

class SentinelTopology final : public Topology {
 public:
  explicit SentinelTopology(const Options& options)
      : master_options_(options),
        master_name_(options.sentinel_master),
        failover_wait_(options.failover_wait),
        check_interval_(options.sentinel_check_interval) {
    Options sentinel = options;
    sentinel.password = options.sentinel_password;
    sentinel.db = 0;
    sentinel.pool_size = 1;
    for (const std::string& address : StartAddresses(options)) {
      auto endpoint = ParseAddress(address);
      if (!endpoint) {
        bad_address_ = endpoint.error();
        continue;
      }
      sentinels_.push_back(std::make_unique<NodePool>(sentinel, *endpoint, false));
    }
    watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }

  ~SentinelTopology() override { Close(); }

  Result<std::vector<Reply>> Run(const Context& ctx,
                                 const std::vector<std::vector<std::string>>& commands,
                                 std::chrono::nanoseconds extra_read) override {
    PendingUnits units(commands);
    Backoff backoff(ctx, failover_wait_);
    for (;;) {
      auto pool = Master(ctx);
      if (!pool) {
        if (Closed() || ctx.Done() || !backoff.Wait()) return pool.error();
        continue;
      }
      bool request_left = false;
      auto replies = (*pool)->Run(ctx, units.Request(false), extra_read, &request_left);
      if (replies && !units.Take(std::move(*replies), false, Refused)) return units.TakeReplies();
      Suspect(*pool);
      const bool may_resend = replies || !request_left || units.resendable();
      if (ctx.Done() || !may_resend || !backoff.Wait()) {
        if (replies) return units.TakeReplies();
        return replies.error();
      }
    }
  }

  void Close() override {
    watcher_.request_stop();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
    std::lock_guard lock(mu_);
    closed_ = true;
    if (master_) master_->Close();
    for (auto& s : sentinels_)
      s->Close();
  }

  PoolStats Stats() override {
    std::lock_guard lock(mu_);
    PoolStats total = master_ ? master_->Stats() : PoolStats{};
    total.waits += retired_.waits;
    total.waited += retired_.waited;
    return total;
  }

 private:
  // The pool of the current master, asking the sentinels when there is none or it is suspect.
  Result<std::shared_ptr<NodePool>> Master(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error(kRedisError, "redis client is closed");
      if (master_ && !suspect_) return master_;
    }
    std::unique_lock discovery(discover_mu_, std::defer_lock);
    if (auto err = LockDiscovery(ctx, discovery)) return *err;
    {
      std::lock_guard lock(mu_);
      if (master_ && !suspect_) return master_;  // found by another caller meanwhile
    }
    auto address = AskSentinels(ctx);
    if (!address) return address.error();
    return Install(*address);
  }

  // Takes discover_mu_ unless the caller's context ends first: the watcher holds it for as long
  // as the sentinels take to answer, which may be seconds.
  static std::optional<Error> LockDiscovery(const Context& ctx,
                                            std::unique_lock<std::timed_mutex>& discovery) {
    for (;;) {
      if (auto err = ctx.Err()) return err;
      // In steps, so that a cancellation without a deadline is seen too.
      auto until = Context::Clock::now() + kDiscoveryLockStep;
      if (auto deadline = ctx.deadline()) until = std::min(until, *deadline);
      if (discovery.try_lock_until(until)) return std::nullopt;
    }
  }

  // Makes `address` the master; a new address gets a new pool and the old one is closed.
  Result<std::shared_ptr<NodePool>> Install(const std::string& address) {
    auto endpoint = ParseAddress(address);
    if (!endpoint) return endpoint.error();
    std::lock_guard lock(mu_);
    if (closed_) return Error(kRedisError, "redis client is closed");
    suspect_ = false;
    if (master_ && master_->address() == address) return master_;
    if (master_) {
      const PoolStats old = master_->Stats();
      retired_.waits += old.waits;
      retired_.waited += old.waited;
      master_->Close();
    }
    master_ = std::make_shared<NodePool>(master_options_, *endpoint, true);
    return master_;
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Suspect(const std::shared_ptr<NodePool>& pool) {
    std::lock_guard lock(mu_);
    if (master_ == pool) suspect_ = true;
  }

  // Asks every sentinel; the answer with the highest configuration epoch wins.
  Result<std::string> AskSentinels(const Context& ctx) {
    if (sentinels_.empty()) {
      return bad_address_ ? *bad_address_
                          : Error(kRedisError, "redis sentinel: no sentinel is set");
    }
    std::optional<MasterView> best;
    std::optional<Error> failure;
    bool failing_over = false;
    for (auto& sentinel : sentinels_) {
      if (ctx.Done()) break;
      auto replies = sentinel->Run(ctx.WithTimeout(kSentinelAnswerTime),
                                   {{"SENTINEL", "MASTER", master_name_}}, 0ns);
      auto view = replies ? ParseMaster(replies->front()) : Result<MasterView>(replies.error());
      if (!view) {
        failure = Error::Wrap(kRedisError, "redis sentinel " + sentinel->address(), view.error());
        continue;
      }
      failing_over = failing_over || view->failing_over;
      if (!best || view->epoch > best->epoch) best = std::move(*view);
    }
    // While a sentinel replaces the master, the old one still takes writes that the new one will
    // not have: wait for the switch instead.
    if (best && failing_over) {
      return Error::Wrap(kRedisError, "redis sentinel: master \"" + master_name_ + "\"",
                         Error(kFailingOver, "a sentinel is failing it over"));
    }
    if (best) return best->address;
    return Error::Wrap(kRedisError,
                       "redis sentinel: no sentinel named the master \"" + master_name_ + "\"",
                       failure.value_or(Error(ctx.Err().value_or(Error("no sentinel answered")))));
  }

  // Follows the sentinels' choice between calls, so a switch is seen even by a client whose
  // connections to the old master still work.
  void Watch(std::stop_token stop) {
    std::mutex wait_mu;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock lock(wait_mu);
        if (wake.wait_for(lock, stop, check_interval_, [&stop] { return stop.stop_requested(); })) {
          return;
        }
      }
      {
        std::lock_guard lock(mu_);
        if (!master_) continue;  // nothing is in use yet: the first call asks
      }
      std::lock_guard discovery(discover_mu_);
      auto [ctx, cancel] = Context::Background().WithTimeout(failover_wait_).WithCancel();
      std::stop_callback on_stop(stop, [&cancel = cancel] { cancel(); });
      auto address = AskSentinels(ctx);
      if (address) {
        (void)Install(*address);
      } else if (address.error().Is(kFailingOver)) {
        std::lock_guard lock(mu_);
        suspect_ = true;  // calls ask again, and wait, until the sentinels name the new master
      }
    }
  }

  const Options master_options_;
  const std::string master_name_;
  const std::chrono::nanoseconds failover_wait_;
  const std::chrono::nanoseconds check_interval_;
  std::vector<std::unique_ptr<NodePool>> sentinels_;
  std::optional<Error> bad_address_;

  std::timed_mutex discover_mu_;  // one discovery at a time, held before mu_
  std::mutex mu_;
  std::shared_ptr<NodePool> master_;
  PoolStats retired_;  // the wait figures of the masters' pools replaced, which only grow
  bool suspect_ = false;
  bool closed_ = false;
  std::jthread watcher_;
};

}  // namespace

std::unique_ptr<Topology> NewSentinelTopology(const Options& options) {
  return std::make_unique<SentinelTopology>(options);
}

}  // namespace tarven::redis::detail
