// Error values and results shared by every module.
//
// An Error carries a rendered text and the identities ("kinds") of itself and of every error it
// wraps, so a caller can ask whether an error is, or wraps, a particular kind after any amount of
// wrapping. Wrapping renders as "message: cause". Errors are immutable, cheap to copy and safe to
// share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarven {

// The identity of a family of errors. Compared by address: define each kind once, as an
// `inline const ErrorKind` in a header, and never copy it.
struct ErrorKind {
  const char* name;
  constexpr explicit ErrorKind(const char* n) : name(n) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
};

class Error {
 public:
  // An error with a text and no kind.
  explicit Error(std::string text);
  // An error of a kind whose text is the kind's name.
  explicit Error(const ErrorKind& kind);
  // An error of a kind with its own text.
  Error(const ErrorKind& kind, std::string text);

  // "message: cause", keeping the cause's kinds.
  static Error Wrap(std::string_view message, const Error& cause);
  // "message: cause" of the given kind, keeping the cause's kinds as well.
  static Error Wrap(const ErrorKind& kind, std::string_view message, const Error& cause);

  const std::string& message() const { return state_->text; }
  // True when this error or any error it wraps is of the kind.
  bool Is(const ErrorKind& kind) const;
  // True only when this error itself (not something it wraps) is of the kind.
  bool IsExactly(const ErrorKind& kind) const { return state_->own == &kind; }

 private:
  struct State {
    std::string text;
    const ErrorKind* own = nullptr;
    std::vector<const ErrorKind*> kinds;  // own first, then those of the causes
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The outcome of an operation: a value or an error. Result<void> is success or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() {
  return {};
}

}  // namespace tarven
