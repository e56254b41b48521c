// The connections to one Redis server: up to pool_size at once, opened lazily, lent to one caller
// at a time. Internal to the redis module; the topologies of client.cpp own one per node.
//
// A healthy connection is never closed while idle; a broken one (any I/O error, time-out or
// cancellation) is dropped. An idle connection that the server closed is found before it is lent
// and replaced. A request that failed before any byte of it left is sent once more on another
// connection; once any byte may have reached the server, never (the caller decides what may be
// sent again). Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pool_stats.h"
#include "redis/client.h"
#include "redis/connection.h"

namespace tarven::redis::detail {

// A server whose ROLE is not "master" (a replica, a demoted master): a connection to it is
// refused before it is lent.
inline const ErrorKind kNotMaster{"redis server is not a master"};

class NodePool {
 public:
  // `options` gives the pool size, time-outs, password and database; `require_master` checks ROLE
  // on every new connection.
  NodePool(const Options& options, Endpoint endpoint, bool require_master);
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }
  std::string address() const { return endpoint_.host + ":" + std::to_string(endpoint_.port); }

  // Runs the commands on one connection; `extra_read` lengthens the read time-out. `request_left`,
  // when given, tells after a failure whether any byte of the request may have reached the server.
  Result<std::vector<Reply>> Run(const Context& ctx,
                                 const std::vector<std::vector<std::string>>& commands,
                                 std::chrono::nanoseconds extra_read, bool* request_left = nullptr);

  // Closes every idle connection; later calls fail. Connections in use close when returned.
  void Close();

  // The pool's figures now: its size, connections in use and idle, and the checkouts that had to
  // wait for a free connection.
  PoolStats Stats();

 private:
  class Lease;
  Result<std::unique_ptr<Connection>> Acquire(const Context& ctx);
  Result<std::unique_ptr<Connection>> Open(const Context& ctx);
  void Release(std::unique_ptr<Connection> conn);

  const Options options_;
  const Timeouts timeouts_;
  const Endpoint endpoint_;
  const bool require_master_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
  int open_ = 0;                                   // idle plus in use
  bool closed_ = false;
  int64_t waits_ = 0;                  // checkouts that found no free connection
  std::chrono::nanoseconds waited_{};  // the time they waited
};

}  // namespace tarven::redis::detail
