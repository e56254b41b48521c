/*
 * Builds errors as shared immutable states holding the full text and a list of kind pointers.
 * Wrapping copies the cause's text and kinds into a new state instead of linking to the cause, so
 * Is needs to search only one flat list.
 */
#include "common/error.h"

#include <algorithm>

namespace tarven {

Error::Error(std::string text)
    : state_(std::make_shared<const State>(State{std::move(text), nullptr, {}})) {}

Error::Error(const ErrorKind& kind) : Error(kind, kind.name) {}

Error::Error(const ErrorKind& kind, std::string text)
    : state_(std::make_shared<const State>(State{std::move(text), &kind, {&kind}})) {}

Error Error::Wrap(std::string_view message, const Error& cause) {
  State s;
  s.text.reserve(message.size() + 2 + cause.message().size());
  s.text.append(message).append(": ").append(cause.message());
  s.kinds = cause.state_->kinds;
  return Error(std::make_shared<const State>(std::move(s)));
}

Error Error::Wrap(const ErrorKind& kind, std::string_view message, const Error& cause) {
  State s;
  s.text.reserve(message.size() + 2 + cause.message().size());
  s.text.append(message).append(": ").append(cause.message());
  s.own = &kind;
  s.kinds.reserve(cause.state_->kinds.size() + 1);
  // Outermost kind first: wrapping an error of kind A under B gives {B, A}, and Is matches both.
  s.kinds.push_back(&kind);
  s.kinds.insert(s.kinds.end(), cause.state_->kinds.begin(), cause.state_->kinds.end());
  return Error(std::make_shared<const State>(std::move(s)));
}

bool Error::Is(const ErrorKind& kind) const {
  // Kinds are compared by address, so two with equal names differ, and an ErrorKind must outlive
  // the errors that point to it.
  return std::find(state_->kinds.begin(), state_->kinds.end(), &kind) != state_->kinds.end();
}

}  // namespace tarven
