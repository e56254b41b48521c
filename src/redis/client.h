// The shared Redis client: a pool of hiredis connections, safe for concurrent use.
//
// Connections are opened lazily (up to pool_size at once; min_idle_conns are kept open once
// made) and a broken connection is dropped and replaced on the next call. Every call takes the
// caller's Context: it waits for a free connection and for the reply no longer than the
// context's deadline (and the read/write time-outs), and ends early when the context is
// cancelled. Errors carry kRedisError; a time-out additionally kContextDeadlineExceeded when the
// context's deadline was the limit.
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

namespace tarven::redis {

inline const ErrorKind kRedisError{"redis error"};
// A reply of type error from the server (e.g. "NOSCRIPT ..."); message() is the server's text.
inline const ErrorKind kReplyError{"redis reply error"};

struct Options {
  std::string address;   // "host:port"
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  int pool_size = 10;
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

  Status Ping(const Context& ctx);
  // SET key value NX EX ttl: true when the key was set, false when it already existed.
  Result<bool> SetNXEX(const Context& ctx, std::string_view key, std::string_view value,
                       std::chrono::seconds ttl);
  // Any command, arguments binary-safe. A server error reply is returned as an Error of
  // kReplyError (not as a Reply).
  Result<Reply> Command(const Context& ctx, const std::vector<std::string>& args);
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
