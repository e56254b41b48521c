// What a task handler receives from the task queue and what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace taskq {

// Returned (or wrapped) by a handler to give a task up at once: it is archived, never retried.
inline const tarven::ErrorKind kSkipRetry{"skip retry"};

// A task as a handler sees it. `payload` holds arbitrary bytes.
struct Task {
  std::string type;
  std::string payload;
  std::string id;
  std::string queue;
  int max_retry = 0;
  int retried = 0;
};

// Runs one task. The context carries the task's deadline and is cancelled when the deadline
// passes, the task is cancelled through the inspector, its lease is lost, or the server's
// shutdown wait runs out. Success finishes the task; an error that Is(kSkipRetry) archives it;
// any other error retries it after a growing delay until its retries are used up, then archives
// it. Implementations must be safe to call from several threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual tarven::Status ProcessTask(const tarven::Context& ctx, const Task& task) = 0;
};

// A Handler made from a function.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<tarven::Status(const tarven::Context&, const Task&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  tarven::Status ProcessTask(const tarven::Context& ctx, const Task& task) override {
    return fn_(ctx, task);
  }

 private:
  Fn fn_;
};

}  // namespace taskq
