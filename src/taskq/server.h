// The task-queue server: worker slots that fetch tasks from weighted queues and run a handler for
// each, plus the background work that keeps the queues healthy (forwarding due tasks, lease
// renewal, recovery of vanished workers' tasks, trimming, heartbeats).
//
// Life cycle: new -> running (Start or Run) -> stopped fetching (Stop or SIGTSTP; running tasks
// finish) -> closed (Shutdown or SIGINT/SIGTERM inside Run). Exactly one graceful stop ever runs;
// a second caller waits for it to complete. All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "redis/client.h"
#include "taskq/diagnostics.h"
#include "taskq/durability.h"
#include "taskq/handler.h"
#include "taskq/observer.h"
#include "taskq/retry_delay.h"

namespace taskq {

struct ServerConfig {
  // How to reach Redis (a single server, a cluster or a Sentinel-managed master), as for the
  // shared client; the server opens connections of its own with these options and pool sizes of
  // its own.
  tarven::redis::Options redis = DefaultRedis();

  int concurrency = 10;  // worker slots; 0 or less: 10
  // Tasks taken ahead of the free slots while attempts run short (fetch_loop.h), so that a slot
  // that frees finds its next task at once; 0 or less: none.
  int prefetch = 20;
  // Queue name -> weight. Entries with a weight of 0 or less or a blank name are left out; when
  // none is left the server serves "default" with weight 1.
  std::map<std::string, int> queues = {{"default", 1}};
  RetryDelayFunc retry_delay;  // null: DefaultRetryDelay

  LogLevel log_level = LogLevel::kWarn;
  Diagnostics::Sink diagnostics_sink;  // null: standard error
  std::chrono::nanoseconds diagnostics_limit_window = std::chrono::seconds(10);

  // How long the graceful stop waits for running handlers before it cancels them.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(8);
  // After the shutdown wait, how long the graceful stop keeps trying to write the outcomes left
  // (and to leave the registry of servers); what is not written by then is left to recovery.
  std::chrono::nanoseconds stop_write_limit = std::chrono::seconds(3);
  // An idle slot waits a random time in [interval/2, interval*3/2) before it fetches again; a
  // notification of new work ends the wait early.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  // While other queues keep the slots busy, a queue that had no ready task is asked again after
  // this long (sooner when every queue is empty and a notification arrives).
  std::chrono::nanoseconds empty_queue_recheck = std::chrono::milliseconds(100);
  std::chrono::nanoseconds forward_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds recovery_interval = std::chrono::minutes(1);
  // A running task's lease is taken up by recovery this long after it ran out.
  std::chrono::nanoseconds recovery_grace = std::chrono::seconds(30);
  std::chrono::nanoseconds lease_duration = std::chrono::seconds(30);
  std::chrono::nanoseconds lease_renew_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
  // The deadline of a task that carries neither a timeout nor a deadline.
  std::chrono::nanoseconds default_task_timeout = std::chrono::minutes(30);
  // Replicas that must have each exchange call's writes before the server goes on; none: no
  // wait.
  Durability durability;
  // Task type -> the most tasks of that type running at once in one queue, across every server
  // on the Redis (docs/queue-protocol.md, "Concurrency limits per type"). Entries below 1 are
  // left out.
  std::map<std::string, int> type_limits;
  // Seeds the queue-order draws and lease tokens; 0: random.
  uint64_t seed = 0;
  // Told of every attempt and recovery pass (observer.h); null: nobody. Not owned: it must
  // outlive the graceful stop.
  Observer* observer = nullptr;

  static tarven::redis::Options DefaultRedis() {
    tarven::redis::Options o;
    o.address = "127.0.0.1:6379";
    return o;
  }
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Performs the graceful stop if the server is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts processing with `handler` (which must outlive the graceful stop) and returns. Fails
  // with kServerState when the server is running or closed. Does not wait for Redis: while it is
  // unreachable the server keeps trying and says so on its diagnostics.
  tarven::Status Start(Handler& handler);
  // Start, then handle SIGTSTP (stop fetching, keep waiting) and SIGINT/SIGTERM (graceful stop)
  // until the server is closed, by a signal or by Shutdown from another thread.
  tarven::Status Run(Handler& handler);
  // Stops fetching new tasks; running tasks finish normally.
  void Stop();
  // The graceful stop: stop fetching, wait up to the shutdown timeout for running handlers,
  // cancel the rest and put their tasks back as pending (retry count unchanged), stop the
  // background work, close the connections. Returns when all of that is done and every handler
  // has returned (also when another caller began it); at once on a closed server. A server that
  // never started becomes closed. Outcomes that cannot be written (Redis unreachable or hung) are
  // given up `stop_write_limit` after the shutdown wait; recovery takes such tasks up later.
  void Shutdown();

  // This server's id in the registry of running servers.
  const std::string& id() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskq
