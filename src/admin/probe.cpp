/*
 * Runs the check on a thread that reports through a shared State, which the probe, the thread and
 * each Pending keep alive together.
 */
#include "admin/probe.h"

#include <system_error>

#include "common/duration.h"

namespace tarven::admin {

using Clock = Context::Clock;

struct Probe::Pending::State {
  const Clock::time_point started = Clock::now();
  std::mutex mu;
  std::condition_variable done;
  std::optional<Status> status;  // guarded by mu; set once the check returned
  double seconds = 0;            // guarded by mu

  void Finish(Status outcome) {
    {
      // The duration and the status are set under one lock, so a waiter that sees the status also
      // sees its duration.
      std::lock_guard lock(mu);
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      status = std::move(outcome);
    }
    done.notify_all();
  }
  bool Finished() {
    std::lock_guard lock(mu);
    return status.has_value();
  }
};

ProbeOutcome Probe::Pending::WaitUntil(Clock::time_point deadline,
                                       std::chrono::nanoseconds timeout) const {
  const Clock::time_point waiting_since = Clock::now();
  std::unique_lock lock(state_->mu);
  // The predicate returns at once for a check that has already finished, even past the deadline,
  // and ignores spurious wakeups.
  if (state_->done.wait_until(lock, deadline, [this] { return state_->status.has_value(); })) {
    return ProbeOutcome{*state_->status, state_->seconds};
  }
  return ProbeOutcome{
      Error(kContextDeadlineExceeded, "no answer within " + FormatDuration(timeout)),
      std::chrono::duration<double>(Clock::now() - waiting_since).count()};
}

Probe::Pending Probe::Start(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  // A caller that joins a running check does not change its timeout.
  if (running_ && !running_->Finished()) return Pending(running_);
  // Assigning to a thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();  // its check has returned: the thread is ending
  auto state = std::make_shared<Pending::State>();
  const Context ctx = base_.first.WithTimeout(std::chrono::duration_cast<Clock::duration>(timeout));
  try {
    thread_ = std::thread([this, state, ctx] { state->Finish(check_(ctx)); });
  } catch (const std::system_error& e) {
    // Storing the failure as a finished outcome answers waiters immediately and lets the next
    // Start try again.
    state->Finish(Error(std::string("cannot start the check: ") + e.what()));
  }
  running_ = state;
  return Pending(state);
}

Probe::~Probe() {
  // Cancelling comes first; otherwise the join could last the check's whole timeout.
  base_.second();
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarven::admin
