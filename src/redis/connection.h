// One hiredis connection and the translation of hiredis failures into our errors. Internal to the
// redis module: the pool in client.cpp is its only user, and this pair of files is the only place
// that includes the hiredis headers.
//
// A Connection is used by one thread at a time (the pool hands it out exclusively), except that
// Abort() may be called from any thread while a call is in flight.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"

struct redisContext;

namespace tarven::redis::detail {

// What hiredis reported for a failed call, captured right after the call.
struct Failure {
  int code = 0;       // REDIS_ERR_IO, REDIS_ERR_EOF, REDIS_ERR_PROTOCOL, ...
  std::string text;   // the context's errstr
  int sys_errno = 0;  // errno right after the failing call (meaningful for REDIS_ERR_IO)
};

// Why the socket time-out of a call was what it was, and how the caller's context ended.
struct CallLimit {
  bool deadline_was_limit = false;   // the context's deadline was nearer than the time-out
  std::optional<Error> context_err;  // the caller's context Err() after the call
};

// The one translation of hiredis failures into errors: "<op>: <cause>", of kind kRedisError.
// A cancelled context gives its own error as the cause; a socket time-out gives
// kContextDeadlineExceeded when the deadline was the limit and kRedisTimeout otherwise.
Error TranslateFailure(std::string_view op, const Failure& failure, const CallLimit& limit);

// The host and port of "host:port" (the last colon splits, so "[::1]:6379" style is not
// supported, only names and IPv4/IPv6 literals without brackets are).
struct Endpoint {
  std::string host;
  int port = 0;
};
Result<Endpoint> ParseAddress(std::string_view address);

struct Timeouts {
  std::chrono::nanoseconds dial;
  std::chrono::nanoseconds read;
  std::chrono::nanoseconds write;
};

// Options' time-outs with zero (or negative) replaced by the defaults: dial 5 s, read 3 s,
// write equal to read.
Timeouts EffectiveTimeouts(const Options& options);

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects within the dial time-out (or less, at the context's deadline), then sends AUTH when
  // a password is set and SELECT when db is not 0.
  static Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const Endpoint& endpoint,
                                                  const Options& options, const Timeouts& timeouts);

  // Sends the commands in one write and reads one reply each. `read_timeout` bounds each wait
  // for reply bytes and `write_timeout` each wait to send (both capped by the context's
  // deadline). A cancelled context aborts the call. After any failure the connection is broken
  // and must be dropped.
  Result<std::vector<Reply>> Exchange(const Context& ctx,
                                      const std::vector<std::vector<std::string>>& commands,
                                      std::chrono::nanoseconds read_timeout,
                                      std::chrono::nanoseconds write_timeout);

  // Looks, without waiting, whether the server closed the connection (or sent anything) while
  // it sat unused. An unused connection has nothing to read, so either way it must be dropped.
  bool ClosedWhileIdle() const;

  bool broken() const { return broken_; }
  // Whether any byte of the last Exchange's request left for the server. When none did, the
  // server cannot have run any of its commands.
  bool request_left() const { return request_left_; }

 private:
  struct Deleter {
    void operator()(redisContext* c) const;
  };
  explicit Connection(redisContext* c) : ctx_(c) {}
  Status Handshake(const Context& ctx, const Options& options, const Timeouts& timeouts);

  std::unique_ptr<redisContext, Deleter> ctx_;
  bool broken_ = false;
  bool request_left_ = false;
};

}  // namespace tarven::redis::detail
