// The task router: picks the handler of a task by the task's type name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"
#include "taskq/handler.h"

namespace tarven::queue {

// Bytes of payload above which the router gives a task up unread.
struct PayloadLimit {
  int64_t max_size = 0;   // 0: no limit
  logger::Logger logger;  // where a refusal is logged
};

// Routes each task to the handler registered under its type name; failing an exact match, to the
// handler of the longest registered name that is a prefix of the type ("data:sync:full" goes to
// "data:sync"). A task that matches nothing fails with "handler not found for task <quoted type>",
// an ordinary error that the queue retries.
//
// A task whose payload is larger than the PayloadLimit reaches no handler: it is given up at
// once (an error marked taskq::kSkipRetry, "任务载荷过大: <n> 字节，上限 <limit> 字节") and one
// Error line "任务载荷过大，已放弃" is logged with task_type, task_id, payload_size and
// max_payload_size. So no handler ever decodes a payload far beyond what any real task carries.
//
// Handlers are registered once at start-up; routing may run on any number of threads at once,
// also while a registration is under way.
class Mux final : public taskq::Handler {
 public:
  Mux() = default;
  explicit Mux(PayloadLimit limit) : limit_(std::move(limit)) {}

  // Registers `handler` under `type`. Fails, registering nothing, when `type` is empty or only
  // white space or is already registered: both are programming errors that must stop start-up.
  Status Handle(std::string_view type, std::shared_ptr<taskq::Handler> handler);
  Status HandleFunc(std::string_view type, taskq::HandlerFunc::Fn fn);

  // Runs the task's handler and returns its result, unless the payload is too large.
  Status ProcessTask(const Context& ctx, const taskq::Task& task) override;

  // The handler that a task of this type goes to, or null.
  std::shared_ptr<taskq::Handler> Match(std::string_view type) const;

  // The registered type names, sorted.
  std::vector<std::string> Types() const;

 private:
  Status CheckPayloadSize(const taskq::Task& task) const;

  PayloadLimit limit_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<taskq::Handler>, std::less<>> handlers_;
};

}  // namespace tarven::queue
