/*
 * Keeps handler threads in a locked list and joins them by moving entries to a local list, whose
 * destruction joins each jthread.
 */
#include "taskq/handler_threads.h"

namespace taskq {

void HandlerThreads::Adopt(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard lock(mu_);
  threads_.push_back({std::move(thread), std::move(done)});
}

void HandlerThreads::ReapFinished() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, after which `it` belongs to `finished`.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  // Destroying the entries joins the threads, outside the lock.
}

void HandlerThreads::JoinAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    // Joining happens after unlocking, so Adopt is not blocked meanwhile.
    all.swap(threads_);
  }
}

}  // namespace taskq
