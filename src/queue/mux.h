// The task router: picks the handler of a task by the task's type name.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "taskq/handler.h"

namespace tarven::queue {

// Routes each task to the handler registered under its type name; failing an exact match, to the
// handler of the longest registered name that is a prefix of the type ("data:sync:full" goes to
// "data:sync"). A task that matches nothing fails with "handler not found for task <quoted type>",
// an ordinary error that the queue retries.
//
// Handlers are registered once at start-up; routing may run on any number of threads at once,
// also while a registration is under way.
class Mux final : public taskq::Handler {
 public:
  // Registers `handler` under `type`. Fails, registering nothing, when `type` is empty or only
  // white space or is already registered: both are programming errors that must stop start-up.
  Status Handle(std::string_view type, std::shared_ptr<taskq::Handler> handler);
  Status HandleFunc(std::string_view type, taskq::HandlerFunc::Fn fn);

  // Runs the task's handler and returns its result.
  Status ProcessTask(const Context& ctx, const taskq::Task& task) override;

  // The handler that a task of this type goes to, or null.
  std::shared_ptr<taskq::Handler> Match(std::string_view type) const;

  // The registered type names, sorted.
  std::vector<std::string> Types() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<taskq::Handler>, std::less<>> handlers_;
};

}  // namespace tarven::queue
