// Process signals as subscriptions that any number of components can hold at once.
//
// The first subscription to a signal installs a handler for it that stays installed for the life
// of the process; until then the signal keeps its default action. Every delivered signal goes to
// every live subscription to it. A subscription holds at most `capacity` undelivered signals;
// further ones are dropped for it (a one-slot subscription keeps the first signal).
// Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"

namespace tarven::signals {

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next signal; waits until one arrives or the context ends (then nullopt).
  std::optional<int> Wait(const Context& ctx);
  // The next signal if one is pending.
  std::optional<int> TryTake();

 private:
  friend std::unique_ptr<Subscription> Subscribe(std::initializer_list<int>, size_t);
  friend class Dispatcher;
  Subscription(std::vector<int> signals, size_t capacity)
      : signals_(std::move(signals)), capacity_(capacity) {}
  void Deliver(int sig);

  const std::vector<int> signals_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int> pending_;
};

std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> signals, size_t capacity = 1);

}  // namespace tarven::signals
