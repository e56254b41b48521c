// A Lua script run with EVALSHA. It is loaded with SCRIPT LOAD on first use and loaded again when
// the server answers NOSCRIPT (after a restart without persistence of scripts, SCRIPT FLUSH, or a
// different server), so callers never send the body on the hot path. Safe for concurrent use; one
// Script may serve several clients.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"

namespace tarven::redis {

class Script {
 public:
  explicit Script(std::string source) : source_(std::move(source)) {}
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // EVALSHA sha len(keys) keys... args...; a script error is an Error of kReplyError. `then`,
  // when not empty, is a keyless command (such as WAIT) sent right after it on the same
  // connection; its reply is dropped.
  Result<Reply> Run(Client& client, const Context& ctx, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& then = {});
  // Loads the script into the server of `client` and returns its SHA-1 (hex).
  Result<std::string> Load(Client& client, const Context& ctx);

  const std::string& source() const { return source_; }

 private:
  const std::string source_;
  std::mutex mu_;
  std::string sha_;  // empty until the first load
};

}  // namespace tarven::redis
