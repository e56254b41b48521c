#include "taskq/server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "common/context.h"
#include "common/signals.h"
#include "redis/client.h"
#include "taskq/active_attempts.h"
#include "taskq/broker.h"
#include "taskq/errors.h"
#include "taskq/fetch_loop.h"
#include "taskq/handler_threads.h"
#include "taskq/maintenance.h"
#include "taskq/notifications.h"
#include "taskq/periodic_loop.h"
#include "taskq/processor.h"
#include "taskq/slot_board.h"

namespace taskq {
namespace {

using tarven::Context;
using tarven::Error;
using namespace std::chrono_literals;

// Zero or negative settings fall back to the defaults of ServerConfig.
ServerConfig Normalized(ServerConfig c) {
  const ServerConfig d;
  if (c.concurrency <= 0) c.concurrency = 10;
  for (auto [value, fallback] : {std::pair{&c.shutdown_timeout, d.shutdown_timeout},
                                 std::pair{&c.poll_interval, d.poll_interval},
                                 std::pair{&c.empty_queue_recheck, d.empty_queue_recheck},
                                 std::pair{&c.stop_write_limit, d.stop_write_limit},
                                 std::pair{&c.forward_interval, d.forward_interval},
                                 std::pair{&c.recovery_interval, d.recovery_interval},
                                 std::pair{&c.recovery_grace, d.recovery_grace},
                                 std::pair{&c.lease_duration, d.lease_duration},
                                 std::pair{&c.lease_renew_interval, d.lease_renew_interval},
                                 std::pair{&c.heartbeat_interval, d.heartbeat_interval},
                                 std::pair{&c.default_task_timeout, d.default_task_timeout}}) {
    if (value->count() <= 0) *value = fallback;
  }
  if (!c.retry_delay) c.retry_delay = DefaultRetryDelay;
  std::erase_if(c.type_limits, [](const auto& e) { return e.second < 1; });
  return c;
}

std::string HostName() {
  // One byte is held back from a zero-filled buffer, so the name ends in a null even if
  // gethostname cuts it off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

// Host, process id and eight random hex digits; the random part tells apart servers in one process
// and a restart that gets the same process id.
std::string NewServerId() {
  std::mt19937_64 rng(std::random_device{}());
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rng()));
  return HostName() + ":" + std::to_string(getpid()) + ":" + suffix;
}

tarven::redis::Options RedisOptions(const ServerConfig& c, int pool_size) {
  tarven::redis::Options o = c.redis;
  o.pool_size = pool_size;
  o.min_idle_conns = 0;
  return o;
}

}  // namespace

// Everything that lives from Start to the end of the graceful stop, in construction order.
struct Running {
  Running(const ServerConfig& config, const std::vector<QueueWeight>& queues,
          const std::map<std::string, QueueKeys>& keys, const std::string& server_id,
          Diagnostics& diag, Handler& handler)
      : redis(RedisOptions(config, 8)),
        // One connection per wait group (at most one per queue) and one for the wake tokens.
        blocking(RedisOptions(config, static_cast<int>(keys.size()) + 1)),
        notifications(blocking, keys, server_id),
        broker(redis, config.type_limits, config.durability),
        attempts(broker, diag, config.lease_duration,
                 [this](const std::shared_ptr<Attempt>& a, Attempt::End why) {
                   processor.EndEarly(a, why);
                 }),
        fetch(config, queues, keys, broker, attempts, notifications, diag),
        board(config.concurrency),
        processor(config, SlotServices{fetch, attempts, threads, board, diag}, handler) {}

  tarven::redis::Client redis;
  tarven::redis::Client blocking;  // the idle rounds' waits on the notification lists
  Notifications notifications;
  Broker broker;
  ActiveAttempts attempts;
  FetchLoop fetch;
  HandlerThreads threads;
  SlotBoard board;
  Processor processor;
  std::stop_source stop_fetching;

  std::vector<std::jthread> fetch_threads;
  std::jthread deadline_watch;
  std::vector<std::unique_ptr<PeriodicLoop>> loops;
};

class Server::Impl {
 public:
  explicit Impl(ServerConfig config)
      : config_(Normalized(std::move(config))),
        queues_(NormalizeQueues(config_.queues)),
        diag_(config_.log_level, config_.diagnostics_sink, config_.diagnostics_limit_window),
        info_{NewServerId(),       HostName(), static_cast<int>(getpid()), {},
              config_.concurrency, queues_,    config_.type_limits} {
    for (const auto& q : queues_)
      keys_.emplace(q.name, QueueKeys(q.name));
  }

  ~Impl() { Shutdown(); }

  const std::string& id() const { return info_.id; }

  tarven::Status Start(Handler& handler) {
    std::lock_guard lock(mu_);
    if (state_ == State::kRunning || state_ == State::kStopping) {
      return Error(kServerState, "taskq: server is already running");
    }
    if (state_ == State::kClosed) return Error(kServerState, "taskq: server is closed");
    info_.started_at = std::chrono::system_clock::now();
    running_ = std::make_unique<Running>(config_, queues_, keys_, info_.id, diag_, handler);
    StartBackground(*running_);
    for (int i = 0; i < FetchLoop::kThreads; ++i)
      running_->fetch_threads.emplace_back([&r = *running_] { r.fetch.Run(); });
    running_->deadline_watch =
        std::jthread([&r = *running_](std::stop_token stop) { r.attempts.WatchDeadlines(stop); });
    running_->processor.Start();
    state_ = State::kRunning;
    return tarven::Ok();
  }

  tarven::Status Run(Handler& handler) {
    // Before Start: a signal that comes as the first task starts must not end the process.
    auto signals = tarven::signals::Subscribe({SIGINT, SIGTERM, SIGTSTP}, 8);
    if (auto s = Start(handler); !s) return s;
    for (;;) {
      auto sig = signals->Wait(stopping_.first);
      if (sig == SIGTSTP) {
        Stop();
        diag_.Log(LogLevel::kInfo, "SIGTSTP: no new tasks will be fetched");
        continue;
      }
      // SIGINT, SIGTERM, or a graceful stop begun elsewhere: it completes (or has) before this.
      Shutdown();
      return tarven::Ok();
    }
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (running_) {
      running_->stop_fetching.request_stop();
      running_->fetch.StopFetching();
    }
  }

  void Shutdown() {
    std::unique_lock lock(mu_);
    switch (state_) {
      case State::kNew:
        // A server that was never started is closed for good, so a later Start fails.
        state_ = State::kClosed;
        stopping_.second();
        return;
      case State::kClosed:
        return;
      case State::kStopping:
        // Another thread is already stopping the server; this caller returns only when that stop
        // is complete.
        cv_.wait(lock, [&] { return state_ == State::kClosed; });
        return;
      case State::kRunning:
        state_ = State::kStopping;
        break;
    }
    // Released so that Stop and further Shutdown calls are not blocked by the graceful stop. The
    // stopping state keeps them from starting a second one.
    lock.unlock();
    stopping_.second();
    GracefulStop(*running_);
    lock.lock();
    // Reset under the lock, so Stop sees either a live object or null.
    running_.reset();
    state_ = State::kClosed;
    cv_.notify_all();
  }

 private:
  enum class State { kNew, kRunning, kStopping, kClosed };

  void StartBackground(Running& r) {
    r.loops.push_back(std::make_unique<PeriodicLoop>(
        config_.forward_interval,
        [&r, this](const Context& ctx) { ForwardAndTrim(ctx, r.broker, keys_, diag_); }));
    r.loops.push_back(
        std::make_unique<PeriodicLoop>(config_.recovery_interval, [&r, this](const Context& ctx) {
          const auto recovered = RecoverExpiredLeases(
              ctx, r.broker, r.redis, keys_, config_.recovery_grace, config_.retry_delay, diag_);
          if (config_.observer == nullptr) return;
          for (const auto& [queue, count] : recovered)
            config_.observer->LeasesRecovered(queue, count);
        }));
    r.loops.push_back(std::make_unique<PeriodicLoop>(
        config_.lease_renew_interval, [&r](const Context& ctx) { r.attempts.RenewAll(ctx); }));
    r.loops.push_back(
        std::make_unique<PeriodicLoop>(config_.heartbeat_interval, [&r, this](const Context& ctx) {
          Heartbeat(ctx, r.redis, info_, !r.stop_fetching.stop_requested(), r.board,
                    3 * config_.heartbeat_interval, diag_);
        }));
  }

  void GracefulStop(Running& r) {
    r.stop_fetching.request_stop();
    r.fetch.StopFetching();
    if (!r.processor.WaitForHandlers(config_.shutdown_timeout)) {
      diag_.Log(LogLevel::kWarn,
                "shutdown wait is over: cancelling the running handlers and putting their tasks "
                "back as pending");
    }
    // Also when none was running: a slot may have taken a task just before fetching stopped and
    // not yet begun its attempt; from here on such an attempt ends at once and goes back.
    r.attempts.AbortAll();
    // From here on every wait on Redis is bounded, so a hung server cannot hold the stop.
    const auto write_deadline = std::chrono::steady_clock::now() + config_.stop_write_limit;
    r.fetch.AbortIdleWait(write_deadline);
    // The slots first: a slot whose handler has returned may still be working out its outcome,
    // and the fetch loop must have it before it closes.
    r.processor.JoinSlots();
    r.fetch.Close(write_deadline);
    for (auto& t : r.fetch_threads)
      t.join();
    r.deadline_watch.request_stop();
    r.deadline_watch.join();
    // All at once, so that calls the loops have in flight end together rather than one by one.
    for (auto& loop : r.loops)
      loop->RequestStop();
    for (auto& loop : r.loops)
      loop->Stop();
    const Context leave = Context::Background().WithDeadline(
        std::max(write_deadline, std::chrono::steady_clock::now() + 100ms));
    Unregister(leave, r.redis, info_.id);
    r.notifications.Remove(leave);
    r.threads.JoinAll();
    (void)r.blocking.Close();
    (void)r.redis.Close();
  }

  const ServerConfig config_;
  const std::vector<QueueWeight> queues_;
  std::map<std::string, QueueKeys> keys_;
  Diagnostics diag_;
  ServerInfo info_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; cv_ announces the change to closed.
  State state_ = State::kNew;
  // Ends when the graceful stop begins (or a never-started server is shut down).
  std::pair<Context, Context::Canceler> stopping_ = Context::Background().WithCancel();
  std::unique_ptr<Running> running_;
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Server::~Server() = default;
tarven::Status Server::Start(Handler& handler) {
  return impl_->Start(handler);
}
tarven::Status Server::Run(Handler& handler) {
  return impl_->Run(handler);
}
void Server::Stop() {
  impl_->Stop();
}
void Server::Shutdown() {
  impl_->Shutdown();
}
const std::string& Server::id() const {
  return impl_->id();
}

}  // namespace taskq
