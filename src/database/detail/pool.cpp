/*
 * Lends connections by counting places: open_ rises in Reserve before a connection exists, and
 * Release, Forget, Close or the expiry loop gives the place back. Acquire probes and opens
 * connections without holding mu_, so slow network work does not block other callers. A Lease's
 * end leads to Release, which wakes one waiter in WaitForRoom.
 */
#include "database/detail/pool.h"

#include "database/errors.h"

namespace tarven::database::detail {

Pool::Lease::~Lease() {
  // A moved-from lease holds null, so a connection is released once.
  if (conn_) pool_->Release(std::move(conn_));
}

Pool::Pool(ConnectParams params, PoolLimits limits, logger::Logger log)
    : settings_{std::move(params), limits.connect_timeout, limits.cancel_grace, std::move(log)},
      limits_(limits) {}

bool Pool::Expired(const PgConn& conn) const {
  return PgConn::Clock::now() - conn.opened_at() >= limits_.max_lifetime;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  for (;;) {
    Result<std::unique_ptr<PgConn>> reserved = Reserve(ctx);
    if (!reserved.ok()) return reserved.error();
    std::unique_ptr<PgConn> conn = std::move(*reserved);
    if (conn && !conn->ClosedWhileIdle()) return Lease(this, std::move(conn));
    if (conn) {
      // Closed before its place is given back, so nobody opens a replacement while it still
      // counts.
      conn.reset();
      Forget();
      continue;
    }
    Result<std::unique_ptr<PgConn>> opened = PgConn::Open(ctx, settings_);
    if (opened.ok()) return Lease(this, std::move(*opened));
    Forget();
    return opened.error();
  }
}

Result<std::unique_ptr<PgConn>> Pool::Reserve(const Context& ctx) {
  std::vector<std::unique_ptr<PgConn>> stale;  // closed after the lock is released
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return Error(kDatabaseClosed);
    while (!idle_.empty()) {
      // The most recently returned connection goes out first.
      std::unique_ptr<PgConn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(*conn)) return conn;
      stale.push_back(std::move(conn));
      --open_;
    }
    if (open_ < limits_.max_open) {
      // Takes the place under the lock; null tells Acquire to open a connection, and to call
      // Forget if that fails.
      ++open_;
      return std::unique_ptr<PgConn>();
    }
    WaitForRoom(lock, ctx, !waited);
    waited = true;
    if (auto err = ctx.Err()) return *err;
  }
}

void Pool::WaitForRoom(std::unique_lock<std::mutex>& lock, const Context& ctx,
                       bool another_checkout) {
  if (another_checkout) ++waits_;
  const auto started = std::chrono::steady_clock::now();
  auto can_go_on = [this] { return closed_ || !idle_.empty() || open_ < limits_.max_open; };
  if (auto deadline = ctx.deadline()) {
    returned_.wait_until(lock, ctx.stop_token(), *deadline, can_go_on);
  } else {
    returned_.wait(lock, ctx.stop_token(), can_go_on);
  }
  waited_ += std::chrono::steady_clock::now() - started;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  const auto idle = static_cast<int64_t>(idle_.size());
  // The in-use figure includes places whose connection is still being opened.
  return PoolStats{limits_.max_open, open_ - idle, idle, waits_, waited_};
}

void Pool::Forget() {
  std::lock_guard lock(mu_);
  --open_;
  returned_.notify_one();
}

void Pool::Release(std::unique_ptr<PgConn> conn) {
  std::unique_lock lock(mu_);
  // With max_idle 10 and ten already idle, an eleventh is closed and its place freed.
  if (!closed_ && conn->reusable() && !Expired(*conn) &&
      static_cast<int>(idle_.size()) < limits_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  returned_.notify_one();
  lock.unlock();
  // Closes a connection that was not kept, outside the lock; after the move into idle_ this does
  // nothing.
  conn.reset();
}

void Pool::Close() {
  // Declared outside the locked block so the connections close after mu_ is released.
  std::vector<std::unique_ptr<PgConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  returned_.notify_all();
}

}  // namespace tarven::database::detail
