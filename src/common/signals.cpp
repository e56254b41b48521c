/*
 * Turns asynchronous signals into queued values through a self-pipe. The handler writes the signal
 * number as one byte, the dispatcher thread reads it and offers it to the live subscriptions, and
 * a subscription that wants it queues it for Wait or TryTake. The dispatcher's lock guards the
 * subscription list and is taken before a subscription's own lock, which guards its queue.
 */
#include "common/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace tarven::signals {
namespace {

// Written by the signal handler, read by the dispatcher thread (self-pipe).
int g_pipe_write = -1;

extern "C" void OnSignal(int sig) {
  // The handler can interrupt code between a failed call and its errno check, so errno is restored
  // after write.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(g_pipe_write, &b, 1);
  errno = saved;
}

}  // namespace

// Owns the pipe, the installed handlers and the thread that fans signals out.
class Dispatcher {
 public:
  static Dispatcher& Get() {
    static Dispatcher d;
    return d;
  }

  void Add(Subscription* s) {
    // Held over both steps: a signal that arrives right after Install waits in Loop until the new
    // subscription is listed.
    std::lock_guard lock(mu_);
    for (int sig : s->signals_)
      Install(sig);
    subs_.push_back(s);
  }

  void Remove(Subscription* s) {
    // Loop delivers under this lock, so once Remove returns the dispatcher thread no longer uses
    // the pointer and the subscription's members can be destroyed.
    std::lock_guard lock(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
  }

 private:
  Dispatcher() {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) == 0) {
      read_fd_ = fds[0];
      g_pipe_write = fds[1];
    }
    thread_ = std::thread([this] { Loop(); });
  }

  ~Dispatcher() {
    // Set before the wake-up byte, so the loop sees it when its read returns.
    stopping_ = true;
    unsigned char b = 0;  // 0 is no signal: it only wakes the loop
    (void)!write(g_pipe_write, &b, 1);
    thread_.join();
  }

  void Install(int sig) {
    if (std::find(installed_.begin(), installed_.end(), sig) != installed_.end()) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
    installed_.push_back(sig);
  }

  void Loop() {
    while (!stopping_) {
      unsigned char b = 0;
      ssize_t n = read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (b == 0) continue;
      std::lock_guard lock(mu_);
      for (Subscription* s : subs_)
        s->Deliver(b);
    }
  }

  std::mutex mu_;
  std::vector<Subscription*> subs_;
  std::vector<int> installed_;
  int read_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Subscription::~Subscription() {
  Dispatcher::Get().Remove(this);
}

void Subscription::Deliver(int sig) {
  if (std::find(signals_.begin(), signals_.end(), sig) == signals_.end()) return;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() >= capacity_) return;
    pending_.push_back(sig);
  }
  cv_.notify_all();
}

std::optional<int> Subscription::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !pending_.empty(); };
  if (auto deadline = ctx.deadline()) {
    cv_.wait_until(lock, ctx.stop_token(), *deadline, ready);
  } else {
    cv_.wait(lock, ctx.stop_token(), ready);
  }
  // Tested whatever ended the wait, so a signal already queued when the context ends is still
  // returned.
  if (pending_.empty()) return std::nullopt;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

std::optional<int> Subscription::TryTake() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return std::nullopt;
  int sig = pending_.front();
  pending_.pop_front();
  return sig;
}

std::unique_ptr<Subscription> Subscribe(std::initializer_list<int> signals, size_t capacity) {
  std::unique_ptr<Subscription> s(new Subscription(std::vector<int>(signals), capacity));
  Dispatcher::Get().Add(s.get());
  return s;
}

}  // namespace tarven::signals
