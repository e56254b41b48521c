#include "redis/client.h"

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "redis/connection.h"

namespace tarven::redis {
namespace {

using detail::Connection;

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
  if (options.pool_size <= 0) options.pool_size = 10;
  return options;
}

}  // namespace

class Client::Pool {
 public:
  explicit Pool(Options options)
      : options_(Normalized(std::move(options))),
        timeouts_(detail::EffectiveTimeouts(options_)),
        endpoint_(detail::ParseAddress(options_.address)) {}

  const Options& options() const { return options_; }

  // Runs the commands on one pooled connection; `extra_read` lengthens the read time-out. When
  // the connection failed before any byte of the request left, they are sent once more on
  // another connection; once any byte may have reached the server, never.
  Result<std::vector<Reply>> Run(const Context& ctx,
                                 const std::vector<std::vector<std::string>>& commands,
                                 std::chrono::nanoseconds extra_read) {
    for (int attempt = 0;; ++attempt) {
      auto conn = Acquire(ctx);
      if (!conn) return conn.error();
      Lease lease(*this, std::move(*conn));
      auto replies = lease->Exchange(ctx, commands, timeouts_.read + extra_read, timeouts_.write);
      if (replies || attempt > 0 || lease->request_left() || ctx.Done()) return replies;
    }
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    const auto idle = static_cast<int64_t>(idle_.size());
    return PoolStats{options_.pool_size, open_ - idle, idle, waits_, waited_};
  }

  Status Close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    return Ok();
  }

 private:
  // Hands a connection back to the pool when it goes out of scope.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ~Lease() { pool_.Release(std::move(conn_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx) {
    if (!endpoint_) return endpoint_.error();
    std::unique_lock lock(mu_);
    auto available = [this] { return closed_ || !idle_.empty() || open_ < options_.pool_size; };
    bool waited = false;  // a checkout counts as one wait however often it wakes
    for (;;) {
      if (closed_) return Error(kRedisError, "redis client is closed");
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (!conn->ClosedWhileIdle()) return conn;
        conn.reset();  // closed by the server while unused: take or open another
        lock.lock();
        --open_;
        cv_.notify_one();
        continue;
      }
      if (open_ < options_.pool_size) {
        ++open_;
        lock.unlock();
        auto conn = Connection::Dial(ctx, *endpoint_, options_, timeouts_);
        if (!conn) Release(nullptr);
        return conn;
      }
      if (!waited) ++waits_;
      waited = true;
      const auto started = std::chrono::steady_clock::now();
      if (auto deadline = ctx.deadline()) {
        cv_.wait_until(lock, ctx.stop_token(), *deadline, available);
      } else {
        cv_.wait(lock, ctx.stop_token(), available);
      }
      waited_ += std::chrono::steady_clock::now() - started;
      if (!available()) {
        return Error::Wrap(kRedisError, "redis waiting for a free connection",
                           ctx.Err().value_or(Error(kContextDeadlineExceeded)));
      }
    }
  }

  // Takes a connection back; null or broken ones (and all after Close) are dropped.
  void Release(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      if (conn && !conn->broken() && !closed_) {
        idle_.push_back(std::move(conn));
      } else {
        --open_;
      }
    }
    cv_.notify_one();
  }

  const Options options_;
  const detail::Timeouts timeouts_;
  const Result<detail::Endpoint> endpoint_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  int open_ = 0;                                   // idle plus in use
  bool closed_ = false;
  int64_t waits_ = 0;                  // checkouts that found no free connection
  std::chrono::nanoseconds waited_{};  // the time they waited
};

Client::Client(Options options) : pool_(std::make_unique<Pool>(std::move(options))) {
  IgnoreSigpipeOnce();
}

Client::~Client() = default;

const Options& Client::options() const {
  return pool_->options();
}

PoolStats Client::Stats() const {
  return pool_->Stats();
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
  return !reply->is_nil();
}

Result<Reply> Client::Command(const Context& ctx, const std::vector<std::string>& args) {
  return BlockingCommand(ctx, std::chrono::nanoseconds::zero(), args);
}

Result<Reply> Client::BlockingCommand(const Context& ctx, std::chrono::nanoseconds block,
                                      const std::vector<std::string>& args) {
  if (args.empty()) return Error(kRedisError, "redis command is empty");
  auto replies = pool_->Run(ctx, {args}, block);
  if (!replies) return replies.error();
  Reply& reply = replies->front();
  if (reply.type == Reply::Type::kError) return Error(kReplyError, std::move(reply.str));
  return std::move(reply);
}

Result<std::vector<Reply>> Client::Pipeline(const Context& ctx,
                                            const std::vector<std::vector<std::string>>& commands) {
  if (commands.empty()) return std::vector<Reply>{};
  for (const auto& cmd : commands) {
    if (cmd.empty()) return Error(kRedisError, "redis pipeline holds an empty command");
  }
  return pool_->Run(ctx, commands, std::chrono::nanoseconds::zero());
}

Status Client::Close() {
  return pool_->Close();
}

}  // namespace tarven::redis
