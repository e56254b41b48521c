// The subcommands of tarven-queue: their syntax, their help text and what each one does.
#pragma once

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "common/context.h"
#include "common/error.h"
#include "redis/client.h"
#include "redis_env.h"

namespace tarven::queue_cli {

// What a command works with: the Redis connection, opened on first use from the environment.
class Session {
 public:
  explicit Session(EnvLookup env) : env_(std::move(env)) {}

  Result<redis::Client*> Redis();
  const Context& context() const { return ctx_; }

 private:
  EnvLookup env_;
  std::unique_ptr<redis::Client> redis_;
  Context ctx_ = Context::Background();
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name
  std::string_view summary;
  std::string_view details;  // what the options mean; may be empty
  std::set<std::string> value_options;
  size_t positional = 0;  // exact number of positional arguments
  Status (*run)(Session& session, const CommandLine& line, std::ostream& out);
};

const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

}  // namespace tarven::queue_cli
