// The request context handed to every operation that does I/O: a deadline, cancellation and a
// few typed values. A Context is an immutable, cheap-to-copy handle; derived contexts share
// their parent's cancellation (cancelling a parent ends every child) and add their own.
// All operations are safe to call from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace tarven {

inline const ErrorKind kContextCanceled{"context canceled"};
inline const ErrorKind kContextDeadlineExceeded{"context deadline exceeded"};

// The key of a typed context value. Compared by address, so a key defined in a module's own
// source file can only be read by code that can name it.
template <class T>
struct ContextKey {
  const char* name;
  constexpr explicit ContextKey(const char* n) : name(n) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends a context made by WithCancel. Calling it again does nothing. `cause` becomes the
  // context's Err(); without one it is "context canceled".
  class Canceler {
   public:
    void operator()() const { Cancel(std::nullopt); }
    void Cancel(std::optional<Error> cause) const;

   private:
    friend class Context;
    struct CancelState;
    explicit Canceler(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
    std::shared_ptr<CancelState> state_;
  };

  // A context that never ends and has no values.
  static Context Background();

  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child that ends when the returned canceler runs or when the parent ends.
  std::pair<Context, Canceler> WithCancel() const;
  // A child carrying `value` under `key`.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAnyValue(&key, std::any(std::move(value)));
  }
  // The value under `key` in this context or its ancestors, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  std::optional<Clock::time_point> deadline() const;
  // None while the context is live; otherwise why it ended (cancellation wins over the deadline
  // when both happened).
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Stops when the context is cancelled (not when its deadline passes: compare deadline()).
  std::stop_token stop_token() const;
  // Waits `d`, or less when the context ends first. Returns Err() after the wait.
  std::optional<Error> SleepFor(Clock::duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithAnyValue(const void* key, std::any value) const;
  const std::any* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace tarven
