// The connection pool under a DB: at most max_open connections at once, at most max_idle of them
// kept while unused, none reused once older than max_lifetime. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/detail/pg_conn.h"

namespace tarven::database::detail {

struct PoolLimits {
  int max_open = 25;
  int max_idle = 10;
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(5);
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

  Pool(ConnectParams params, PoolLimits limits) : params_(std::move(params)), limits_(limits) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one while fewer than max_open are open, or else the next one
  // returned; waits no longer than the context allows.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections now and every other one when it comes back; later Acquire calls
  // fail with kDatabaseClosed.
  void Close();

  const PoolLimits& limits() const { return limits_; }

 private:
  void Release(std::unique_ptr<PgConn> conn);
  bool Expired(const PgConn& conn) const;

  const ConnectParams params_;
  const PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable_any returned_;
  std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
  int open_ = 0;                               // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
};

}  // namespace tarven::database::detail
