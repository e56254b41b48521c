// Runs the batches of an import a few at a time, each on a thread of its own, while the caller
// prepares the next ones in file order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"

namespace tarven::task {

// At most `width` batches run at once; the threads are started with the first batches and
// joined by wait() or the destructor. Used by one submitting thread.
class concurrentBatches {
 public:
  explicit concurrentBatches(size_t width);
  ~concurrentBatches();
  concurrentBatches(const concurrentBatches&) = delete;
  concurrentBatches& operator=(const concurrentBatches&) = delete;

  // Queues `batch`, waiting while `width` batches are queued or running. False, and `batch`
  // dropped, once a batch has failed: nothing more is worth starting. A batch runs on the
  // calling thread when no thread can be started.
  bool submit(std::function<Status()> batch);
  // Waits for every batch submitted; the first failure among them.
  Status wait();

 private:
  void work();
  // Records how a batch ended; `queued` when it ran on one of the threads.
  void finished(const Status& done, bool queued);

  const size_t width_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<Status()>> queued_;
  size_t unfinished_ = 0;  // queued or running
  bool closing_ = false;
  std::optional<Error> failure_;
  std::vector<std::jthread> threads_;
};

}  // namespace tarven::task
