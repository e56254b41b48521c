// The shared Redis client: a pool of hiredis connections, safe for concurrent use.
//
// Connections are opened lazily (up to pool_size at once). A healthy connection is never closed
// while idle, so at least min_idle_conns stay open once that many were made; a broken connection
// (any I/O error, time-out or cancellation) is dropped and replaced on a later call. An idle
// connection that the server closed (restart, its `timeout`, CLIENT KILL) is found before it is
// lent (a poll that does not wait) and replaced, so no call meets it. A call whose connection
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

inline const ErrorKind kRedisError{"redis error"};
// A reply of type error from the server (e.g. "NOSCRIPT ..."); message() is the server's text.
inline const ErrorKind kReplyError{"redis reply error"};
// A socket time-out from the configured read/write/dial time-out (not the context's deadline).
inline const ErrorKind kRedisTimeout{"i/o timeout"};
// The server closed the connection (or it was reset).
inline const ErrorKind kRedisConnectionClosed{"connection closed by server"};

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
  Result<std::vector<Reply>> Pipeline(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands);
  // Closes every idle connection; later calls fail. Connections in use close when returned.
  Status Close();

 private:
  class Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tarven::redis
