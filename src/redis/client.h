// The shared Redis client: pools of hiredis connections, safe for concurrent use, to one server,
// to the masters of a cluster, or to the master that a set of sentinels names (Options::mode).
//
// Connections are opened lazily (up to pool_size at once, per server). A healthy connection is
// never closed while idle, so at least min_idle_conns stay open once that many were made; a broken
// connection (any I/O error, time-out or cancellation) is dropped and replaced on a later call. An
// idle connection that the server closed (restart, its `timeout`, CLIENT KILL) is found before it
// is lent (a poll that does not wait) and replaced, so no call meets it. A call whose connection
// failed before any byte of its request left is sent once more on another connection; a command
// that may have reached the server (SET NX, a script's EVALSHA, ...) is never sent again. Every
// call takes the caller's Context: it waits for a free connection and for the reply no longer than
// the context's deadline (and the read/write time-outs), and ends early when the context is
// cancelled (an in-flight call is aborted by shutting its socket down). Errors carry
// kRedisError, wrapping the cause: kContextDeadlineExceeded when the context's deadline was the
// limit, kRedisTimeout when a configured time-out was, kContextCanceled on cancellation,
// kRedisConnectionClosed when the server closed the connection. The one exception is a server
// error reply to Command, which is an Error of kReplyError only.
//
// Cluster mode: each call goes to the master of the hash slot of its keys (redis/slot.h); every
// key of a command, and of all commands of a pipeline or MULTI/EXEC, must share one slot (one hash
// tag), or the call is refused unsent. Keyless commands go to any master, except SCRIPT LOAD
// (loaded on every master; one success suffices), and SCRIPT FLUSH, FLUSHALL and FLUSHDB (every
// master must succeed). MOVED updates the slot map and sends the call to the new master; ASK sends
// ASKING and the call to the importing node; TRYAGAIN and CLUSTERDOWN are waited out. Those
// replies mean the server ran nothing, so the refused commands are sent again (the commands of a
// pipeline that were answered are not; a transaction is sent again whole).
// Sentinel mode: calls go to the master the sentinels name (section in sentinel.cpp); a READONLY
// reply (a demoted master refused a write) sends the call to the new master, and while the
// sentinels report a failover under way calls wait for its end.
// In both modes, while a master cannot be reached (killed, being replaced by its replica) a call
// is retried with a capped backoff, for up to failover_wait and never past its deadline, as long
// as it may not have been applied: when its request had not left, or when every command of it is
// a read or SCRIPT LOAD, which give the same answer when sent twice. Any other write, EVALSHA,
// BLPOP and MULTI/EXEC with a write, whose connection broke after the request left, fail with the
// connection's error: the caller decides whether the write is safe to repeat.
//
// Creating a Client sets SIGPIPE to be ignored if it still has its default action: a write to a
// connection the server has closed must fail with EPIPE, not end the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pool_stats.h"

namespace tarven::redis {

namespace detail {
class Topology;
}

inline const ErrorKind kRedisError{"redis error"};
// A reply of type error from the server (e.g. "NOSCRIPT ..."); message() is the server's text.
inline const ErrorKind kReplyError{"redis reply error"};
// A socket time-out from the configured read/write/dial time-out (not the context's deadline).
inline const ErrorKind kRedisTimeout{"i/o timeout"};
// The server closed the connection (or it was reset).
inline const ErrorKind kRedisConnectionClosed{"connection closed by server"};

enum class Mode {
  kSingle,    // one server at `address`
  kCluster,   // a cluster; `address` and `seeds` are nodes to load the slot map from
  kSentinel,  // `address` and `seeds` are sentinels that name the master `sentinel_master`
};

// "single", "cluster" or "sentinel"; nullopt for anything else.
std::optional<Mode> ModeNamed(std::string_view name);

struct Options {
  std::string address;   // "host:port"
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  int pool_size = 10;  // 0 or less: 10
  int min_idle_conns = 0;
  // Zero means the default: dial 5 s, read 3 s, write equal to read.
  std::chrono::nanoseconds dial_timeout{};
  std::chrono::nanoseconds read_timeout{};
  std::chrono::nanoseconds write_timeout{};

  Mode mode = Mode::kSingle;
  std::vector<std::string> seeds;  // more "host:port" beside `address` (cluster, sentinel)
  std::string sentinel_master;     // the master's name known to the sentinels
  std::string sentinel_password;   // the sentinels' own password; empty: no AUTH
  // Cluster and sentinel: how long a call keeps retrying a master that cannot be reached while
  // it is replaced; zero means 20 s. The call's deadline is the nearer limit.
  std::chrono::nanoseconds failover_wait{};
  // Sentinel: how often the sentinels are asked whether the master changed; zero means 1 s.
  std::chrono::nanoseconds sentinel_check_interval{};
};

// A decoded reply. Strings are binary-safe.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  bool is_nil() const { return type == Type::kNil; }
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const;
  // The pool's figures now (for the metrics page): its size, connections in use and idle, and
  // the checkouts that had to wait for a free connection.
  PoolStats Stats() const;

  Status Ping(const Context& ctx);
  // SET key value NX EX ttl: true when the key was set, false when it already existed.
  Result<bool> SetNXEX(const Context& ctx, std::string_view key, std::string_view value,
                       std::chrono::seconds ttl);
  // Any command, arguments binary-safe. A server error reply is returned as an Error of
  // kReplyError (not as a Reply).
  Result<Reply> Command(const Context& ctx, const std::vector<std::string>& args);
  // A command that the server may hold for up to `block` before replying (BLPOP with a time-out
  // of `block`, ...): the read time-out of this call is `block` plus the configured read
  // time-out, still capped by the context's deadline. Otherwise as Command.
  Result<Reply> BlockingCommand(const Context& ctx, std::chrono::nanoseconds block,
                                const std::vector<std::string>& args);
  // Several commands on one connection in one round trip; one reply per command, in order. A
  // server error reply for one command is returned in its place as Reply::Type::kError.
  // In cluster mode every command's keys must share one hash slot.
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands);
  // Independent commands (no MULTI/EXEC among them) whose keys may lie in different hash slots:
  // in cluster mode one pipeline per slot (keyless commands in one of their own), all sent at once
  // and their replies put back in order; otherwise one Pipeline. `group_tail`, when not empty, is
  // a keyless command (such as WAIT) sent at the end of every pipeline, its replies dropped. Fails
  // with the error of the first pipeline that failed (the others may have been applied); with
  // `failures`, only when every one failed: then failures[i] holds the error of the pipeline of a
  // command whose reply is missing (a nil reply in its place), and is empty for the others.
  Result<std::vector<Reply>> PipelineBySlot(const Context& ctx,
                                            const std::vector<std::vector<std::string>>& commands,
                                            const std::vector<std::string>& group_tail = {},
                                            std::vector<std::optional<Error>>* failures = nullptr);
  // A pipeline that holds a blocking command (BLPOP with a time-out of `block`, ...): the server
  // runs the commands after it once it returns. Read time-out as for BlockingCommand.
  Result<std::vector<Reply>> BlockingPipeline(
      const Context& ctx, std::chrono::nanoseconds block,
      const std::vector<std::vector<std::string>>& commands);
  // Closes every idle connection; later calls fail. Connections in use close when returned.
  Status Close();

 private:
  const Options options_;
  std::unique_ptr<detail::Topology> topology_;
};

}  // namespace tarven::redis
