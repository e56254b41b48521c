// The connection pool under a DB: at most max_open connections at once, at most max_idle of them
// kept while unused, none reused once older than max_lifetime. Safe for concurrent use.
//
// An idle connection is looked at before it is lent (a poll that does not wait): one the server
// closed while it sat unused (idle-session timeout, restart, termination, a dropped network
// connection that was reset) is closed and another one taken or opened, so that no statement
// meets it. Broken connections, and connections whose statement was cancelled, are closed when
// they come back instead of being kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pool_stats.h"
#include "database/detail/pg_conn.h"
#include "logger/logger.h"

namespace tarven::database::detail {

struct PoolLimits {
  int max_open = 25;
  int max_idle = 10;
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(5);
  // Opening a connection waits no longer than this (and the caller's context).
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // After a caller's context ended, how long the server may take to stop the running statement
  // before its connection is given up.
  std::chrono::nanoseconds cancel_grace = std::chrono::seconds(3);
};

class Pool {
 public:
  // A connection on loan; it goes back to the pool (or is closed) when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PgConn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<PgConn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<PgConn> conn_;
  };

  // `log` receives the server's notices and the connections given up.
  Pool(ConnectParams params, PoolLimits limits, logger::Logger log);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A healthy idle connection, a new one while fewer than max_open are open, or else the next
  // one returned; waits no longer than the context allows.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections now and every other one when it comes back; later Acquire calls
  // fail with kDatabaseClosed.
  void Close();

  PoolStats Stats() const;
  const PoolLimits& limits() const { return limits_; }
  const logger::Logger& log() const { return settings_.log; }

 private:
  // Waits for an idle connection (returned) or for room to open one (null returned).
  Result<std::unique_ptr<PgConn>> Reserve(const Context& ctx);
  // Gives back the place of a connection that is closed, or that could not be opened.
  void Forget();
  void Release(std::unique_ptr<PgConn> conn);
  bool Expired(const PgConn& conn) const;
  // Waits until a connection is returned, room opens, the pool closes or the context ends;
  // `another_checkout` counts a wait of a checkout not seen waiting before.
  void WaitForRoom(std::unique_lock<std::mutex>& lock, const Context& ctx, bool another_checkout);

  const ConnSettings settings_;
  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any returned_;
  std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
  int open_ = 0;                               // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  int64_t waits_ = 0;                          // guarded by mu_
  std::chrono::nanoseconds waited_{0};         // guarded by mu_
};

}  // namespace tarven::database::detail
