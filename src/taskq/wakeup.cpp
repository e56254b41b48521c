/*
 * Counts notifications under a mutex, so that a waiter wakes when the count moves; the same
 * condition variable tells WaitForIdle that a slot went idle.
 */
#include "taskq/wakeup.h"

namespace taskq {

void Wakeup::Wait(std::stop_token stop, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Comparing with this count keeps spurious wake-ups from ending the wait.
  const uint64_t seen = generation_;
  ++idle_;
  cv_.notify_all();  // a waiter in WaitForIdle
  cv_.wait_for(lock, stop, timeout, [&] { return generation_ != seen; });
  --idle_;
}

void Wakeup::Notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Wakeup::WaitForIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [&] { return idle_ > 0; });
}

}  // namespace taskq
