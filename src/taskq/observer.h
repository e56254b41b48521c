// What a server tells an observer (ServerConfig::observer) about its attempts and recovery
// passes, for metrics. The server does not own the observer; it must outlive the graceful stop.
//
// Threads: calls come from the server's own threads (AttemptStarted from the slot that runs the
// attempt; AttemptFinished from the thread that writes outcomes, or from the lease renewal or the
// deadline watch for an attempt whose lease was lost; LeasesRecovered from the recovery loop),
// several at once, so an observer must be safe for concurrent use. No call is made while the server
// holds a lock of its own, but a call delays the thread that makes it (a slot's next task, or every
// outcome of a round): keep them short and never block in them. No call is made once Shutdown
// has returned.
//
// Order: every AttemptStarted is followed by exactly one AttemptFinished for the same attempt.
// The attempts of one slot start one after the other, but a slot may start its next attempt while
// the outcome of its last is still being written (fetch_loop.h, "Taking ahead"), so on one slot an
// AttemptFinished can come after later AttemptStarted calls: a slot is busy while an attempt it
// started has not finished. Attempts of different slots are not ordered among themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace taskq {

// How an attempt ended, once its outcome was written (or could not be).
enum class AttemptOutcome {
  kSucceeded,  // the handler succeeded: the task was deleted or kept as completed
  kRetried,    // it failed and the task was scheduled for a retry
  kArchived,   // it failed and the task was archived
  kRequeued,   // the graceful stop cut it short and put the task back as pending
  // Nothing was written by this attempt: its lease was lost to another attempt, or writing the
  // outcome was given up (Redis unreachable until the lease ran out, or past the stop's write
  // limit). Recovery takes the task up once its lease has run out.
  kUnrecorded,
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A slot (0 to concurrency-1) is about to call the handler for a task of `type` from `queue`.
  virtual void AttemptStarted(int slot, std::string_view queue, std::string_view type) = 0;
  // The attempt's outcome was written (or, for kUnrecorded, will not be). `duration` runs from the
  // handler's start to its return, or to the moment the attempt was ended early (deadline, cancel
  // request, lost lease, end of the shutdown wait) when that came first.
  virtual void AttemptFinished(int slot, std::string_view queue, std::string_view type,
                               AttemptOutcome outcome, std::chrono::nanoseconds duration) = 0;
  // After each recovery pass, once per served queue: how many running tasks whose lease had run
  // out this pass took up in `queue` (often 0).
  virtual void LeasesRecovered(std::string_view queue, int64_t count) = 0;
};

}  // namespace taskq
