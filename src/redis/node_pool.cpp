/*
 * Lends connections to one server, opening them on demand up to pool_size. Run borrows one through
 * Acquire, which reuses an idle connection, opens one or waits, and the Lease gives it back
 * through Release. mu_ guards idle_, open_, closed_ and the wait figures but is not held while
 * dialing or talking to the server. open_ also counts connections still being opened, so each slot
 * taken must be given back exactly once.
 */
#include "redis/node_pool.h"

namespace tarven::redis::detail {

// Hands a connection back to the pool when it goes out of scope.
class NodePool::Lease {
 public:
  Lease(NodePool& pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_.Release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() const { return conn_.get(); }

 private:
  NodePool& pool_;
  std::unique_ptr<Connection> conn_;
};

NodePool::NodePool(const Options& options, Endpoint endpoint, bool require_master)
    : options_(options),
      timeouts_(EffectiveTimeouts(options)),
      endpoint_(std::move(endpoint)),
      require_master_(require_master) {}

Result<std::vector<Reply>> NodePool::Run(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& commands,
                                         std::chrono::nanoseconds extra_read, bool* request_left) {
  for (int attempt = 0;; ++attempt) {
    if (request_left != nullptr) *request_left = false;
    auto conn = Acquire(ctx);
    if (!conn) return conn.error();
    // Ends with each pass, so a failed connection is returned before the second Acquire; with a
    // pool_size of 1 that call would otherwise wait for its own caller.
    Lease lease(*this, std::move(*conn));
    auto replies = lease->Exchange(ctx, commands, timeouts_.read + extra_read, timeouts_.write);
    if (request_left != nullptr) *request_left = !replies && lease->request_left();
    // At most one more try, and only if nothing was sent. Error replies from the server count as
    // success here.
    if (replies || attempt > 0 || lease->request_left() || ctx.Done()) return replies;
  }
}

void NodePool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapped out so that the sockets close after mu_ is released.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
}

PoolStats NodePool::Stats() {
  std::lock_guard lock(mu_);
  const auto idle = static_cast<int64_t>(idle_.size());
  return PoolStats{options_.pool_size, open_ - idle, idle, waits_, waited_};
}

Result<std::unique_ptr<Connection>> NodePool::Acquire(const Context& ctx) {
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
      // Reserved before unlocking, or other callers could open connections past pool_size during
      // the slow dial.
      ++open_;
      lock.unlock();
      auto conn = Open(ctx);
      // Gives back the reserved slot and wakes a waiter.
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
    // Asked again whatever ended the wait: a connection freed just at the deadline is still used.
    if (!available()) {
      return Error::Wrap(kRedisError, "redis waiting for a free connection",
                         ctx.Err().value_or(Error(kContextDeadlineExceeded)));
    }
  }
}

Result<std::unique_ptr<Connection>> NodePool::Open(const Context& ctx) {
  auto conn = Connection::Dial(ctx, endpoint_, options_, timeouts_);
  if (!conn || !require_master_) return conn;
  auto role = (*conn)->Exchange(ctx, {{"ROLE"}}, timeouts_.read, timeouts_.write);
  if (!role) return role.error();
  const Reply& r = role->front();
  // A replica answers "slave"; anything but "master", an error reply included, is refused, and
  // conn is closed as it goes out of scope.
  if (r.type == Reply::Type::kArray && !r.elements.empty() && r.elements[0].str == "master") {
    return conn;
  }
  const std::string seen = r.type == Reply::Type::kArray && !r.elements.empty()
                               ? r.elements[0].str
                               : (r.type == Reply::Type::kError ? r.str : "no role");
  return Error::Wrap(kRedisError, "redis ROLE of " + address(),
                     Error(kNotMaster, "the server is not a master (" + seen + ")"));
}

// Takes a connection back; null or broken ones (and all after Close) are dropped.
void NodePool::Release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    if (conn && !conn->broken() && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      // A dropped connection is closed after mu_ is released, when the parameter is destroyed.
      --open_;
    }
  }
  cv_.notify_one();
}

}  // namespace tarven::redis::detail
