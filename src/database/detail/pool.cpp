/*
 * Lends PgConn objects out through Lease, whose destructor hands them back to Release. open_
 * counts idle and lent connections and those still being opened; mu_ guards it together with idle_
 * and closed_. Connections are opened and closed outside the lock, since both can take time.
 */
#include "database/detail/pool.h"

#include "database/errors.h"

namespace tarven::database::detail {

Pool::Lease::~Lease() {
  // A moved-from lease holds null and gives nothing back.
  if (conn_) pool_->Release(std::move(conn_));
}

bool Pool::Expired(const PgConn& conn) const {
  return PgConn::Clock::now() - conn.opened_at() >= limits_.max_lifetime;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<PgConn>> stale;  // closed after the lock is released
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error(kDatabaseClosed);
    while (!idle_.empty()) {
      std::unique_ptr<PgConn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(*conn)) return Lease(this, std::move(conn));
      stale.push_back(std::move(conn));
      --open_;
    }
    if (open_ < limits_.max_open) {
      // Takes the slot before unlocking, so that parallel callers cannot exceed max_open together;
      // a failed open gives it back and wakes a waiter.
      ++open_;
      lock.unlock();
      stale.clear();
      Result<std::unique_ptr<PgConn>> conn = PgConn::Open(ctx, params_);
      if (conn.ok()) return Lease(this, std::move(*conn));
      lock.lock();
      --open_;
      returned_.notify_one();
      return conn.error();
    }
    auto can_go_on = [this] { return closed_ || !idle_.empty() || open_ < limits_.max_open; };
    if (auto deadline = ctx.deadline()) {
      returned_.wait_until(lock, ctx.stop_token(), *deadline, can_go_on);
    } else {
      returned_.wait(lock, ctx.stop_token(), can_go_on);
    }
    if (auto err = ctx.Err()) return *err;
  }
}

void Pool::Release(std::unique_ptr<PgConn> conn) {
  std::unique_lock lock(mu_);
  if (!closed_ && conn->reusable() && !Expired(*conn) &&
      static_cast<int>(idle_.size()) < limits_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  returned_.notify_one();
  lock.unlock();
  conn.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<PgConn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  // Wakes all waiters, since each has to see closed_ and fail.
  returned_.notify_all();
}

}  // namespace tarven::database::detail
