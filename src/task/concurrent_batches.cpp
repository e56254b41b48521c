/*
 * Queues batches from one thread onto a bounded set of worker threads and keeps the first failure.
 * The submitter and the workers share one condition variable but wait for different things, so
 * wake-ups go to all of them.
 */
#include "task/concurrent_batches.h"

#include <system_error>
#include <utility>

namespace tarven::task {

concurrentBatches::concurrentBatches(size_t width) : width_(width == 0 ? 1 : width) {}

concurrentBatches::~concurrentBatches() {
  (void)wait();
}

bool concurrentBatches::submit(std::function<Status()> batch) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return failure_ || unfinished_ < width_; });
  if (failure_) return false;
  if (threads_.size() < width_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {  // no thread at all: the batch runs here, as it would alone
        lock.unlock();
        const Status done = batch();
        finished(done, false);
        return done.ok();
      }
    }
  }
  // Counted under the same lock that queues the batch, so wait() cannot see zero while the batch
  // still has to run.
  ++unfinished_;
  queued_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

Status concurrentBatches::wait() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return unfinished_ == 0; });
    closing_ = true;
    changed_.notify_all();
  }
  threads_.clear();  // joins them: each returns once closing_ is set and nothing is queued
  const std::lock_guard lock(mu_);
  // Cleared so that a later submit can start new threads. failure_ stays set, so after a failure
  // submit keeps returning false.
  closing_ = false;
  if (failure_) return *failure_;
  return Ok();
}

void concurrentBatches::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;
    std::function<Status()> batch = std::move(queued_.front());
    queued_.pop_front();
    // The batch runs without the lock; otherwise no two could run at once, and finished(), which
    // takes it, would deadlock.
    lock.unlock();
    finished(batch(), true);
    lock.lock();
  }
}

void concurrentBatches::finished(const Status& done, bool queued) {
  const std::lock_guard lock(mu_);
  if (!done.ok() && !failure_) failure_ = done.error();
  if (queued) --unfinished_;
  changed_.notify_all();
}

}  // namespace tarven::task
