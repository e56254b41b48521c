/*
 * Builds contexts as a chain of immutable nodes linked to their parents, with cancellation kept
 * apart in a CancelState that nodes share until WithCancel starts a new one. Cancelling flows
 * downwards through stop callbacks, values are looked up upwards along the chain, and the deadline
 * is copied into each new node. A passing deadline triggers no stop request; Err and SleepFor
 * compare it with the clock.
 */
#include "common/context.h"

#include <condition_variable>
#include <mutex>

namespace tarven {

struct Context::Canceler::CancelState {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> cause;  // set once, before source.request_stop()
  // Propagates the parent's cancellation into this state; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> from_parent;
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<Canceler::CancelState> cancel;  // shared with the parent unless WithCancel
  std::optional<Clock::time_point> deadline;      // already the earliest along the chain
  const void* key = nullptr;
  std::any value;
};

void Context::Canceler::Cancel(std::optional<Error> cause) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->source.stop_requested()) return;
    state_->cause = cause ? std::move(cause) : std::optional<Error>(Error(kContextCanceled));
  }
  // Runs after the lock is released because request_stop calls the children's callbacks on this
  // thread, and those lock this same mutex to read the cause. The cause is stored first so that
  // Err finds it once the stop is visible.
  state_->source.request_stop();
}

Context Context::Background() {
  static const auto root = [] {
    auto n = std::make_shared<Node>();
    n->cancel = std::make_shared<Canceler::CancelState>();
    return std::shared_ptr<const Node>(std::move(n));
  }();
  return Context(root);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->deadline = node_->deadline && *node_->deadline < deadline ? *node_->deadline : deadline;
  return Context(std::move(n));
}

std::pair<Context, Context::Canceler> Context::WithCancel() const {
  auto state = std::make_shared<Canceler::CancelState>();
  Canceler canceler(state);
  std::weak_ptr<Canceler::CancelState> parent_state = node_->cancel;
  std::weak_ptr<Canceler::CancelState> weak = state;
  // The callback is stored inside the state it cancels, so a strong pointer to that state would
  // keep it alive forever. If the parent is already cancelled, the callback runs during emplace
  // and the child starts out cancelled with the parent's cause.
  state->from_parent.emplace(node_->cancel->source.get_token(), [weak, parent_state] {
    auto self = weak.lock();
    auto parent = parent_state.lock();
    if (!self) return;
    std::optional<Error> cause;
    if (parent) {
      std::lock_guard lock(parent->mu);
      cause = parent->cause;
    }
    Canceler(self).Cancel(cause);
  });
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::move(state);
  n->deadline = node_->deadline;
  return {Context(std::move(n)), std::move(canceler)};
}

Context Context::WithAnyValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = node_->cancel;
  n->deadline = node_->deadline;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

// The nearest node wins, so a child's value hides an ancestor's under the same key. The pointer
// refers into a node and stays valid only while some context keeps that node alive.
const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return node_->deadline;
}

std::optional<Error> Context::Err() const {
  if (node_->cancel->source.stop_requested()) {
    std::lock_guard lock(node_->cancel->mu);
    return node_->cancel->cause;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return Error(kContextDeadlineExceeded);
  }
  return std::nullopt;
}

std::stop_token Context::stop_token() const {
  return node_->cancel->source.get_token();
}

std::optional<Error> Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only a stop request or the time limit
  // ends the wait, not a spurious wakeup. With a deadline 2 s away, a 10 s sleep ends after 2 s
  // and Err reports the deadline.
  cv.wait_until(lock, stop_token(), until, [] { return false; });
  return Err();
}

}  // namespace tarven
