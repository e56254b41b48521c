// The threads of handlers that outlived their attempt (past the deadline, lease lost, cancelled,
// shut down): their contexts have ended and they are joined once they return. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace taskq {

class HandlerThreads {
 public:
  // Keeps `thread` until it has returned; `done` becomes true when the handler has returned.
  void Adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> done);
  // Joins the threads whose handler has returned.
  void ReapFinished();
  // Joins every thread, waiting for handlers still running.
  void JoinAll();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace taskq
