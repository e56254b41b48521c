// Where idle worker slots wait between fetches, and how a notification of new work reaches them.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace taskq {

class Wakeup {
 public:
  // Waits until Notify(), `timeout` or a stop request. The caller counts as idle meanwhile.
  void Wait(std::stop_token stop, std::chrono::nanoseconds timeout);
  // Wakes every waiting slot.
  void Notify();
  // Waits until at least one slot is idle; false on a stop request.
  bool WaitForIdle(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
  int idle_ = 0;
};

}  // namespace taskq
