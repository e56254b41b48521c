// Worker processes (test_worker) against a Redis of the test's own (one server, a cluster or a
// Sentinel-managed master), for the reliability tests: a fixture that starts them on a fresh queue
// and reads what their handlers logged.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "taskq/fixture.h"

namespace taskq::testing {

using tarven::Context;

// A worker process; killed with SIGKILL if still running when destroyed.
class Worker {
 public:
  Worker(const std::string& log, std::vector<std::string> args) {
    args.insert(args.begin(), TASKQ_TEST_WORKER);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "a", stderr);
      (void)f;
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Worker() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit within `timeout`.
  int WaitExit(std::chrono::milliseconds timeout) {
    int status = 0;
    bool exited = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Short leases and passes so that recovery happens within a second or two.
inline const std::vector<std::string> kFastRecovery = {"lease=1000", "renew=200", "recovery=200",
                                                       "grace=200"};

// "a,b,c", as the worker's list arguments take them.
inline std::string CommaList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : ",") + item;
  return out;
}

// The test connects with Connect from its SetUp; workers log to <log_dir>/workers.log, printed
// when the test fails.
class WorkerTest : public ::testing::Test {
 protected:
  // `backend` holds the worker's arguments that say how to reach Redis (address, mode, ...).
  void Connect(const tarven::redis::Options& options, std::vector<std::string> backend,
               const std::string& log_dir) {
    redis_ = std::make_unique<tarven::redis::Client>(options);
    client_ = std::make_unique<Client>(*redis_);
    backend_ = std::move(backend);
    log_ = log_dir + "/workers.log";
  }
  void TearDown() override {
    if (HasFailure() && !log_.empty()) {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      std::cerr << "--- worker diagnostics ---\n" << s.str();
    }
  }

  std::unique_ptr<Worker> StartWorker(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = backend_;
    args.push_back("queue=" + queue_);
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Worker>(log_, args);
  }
  std::string Enqueue(const std::string& payload, EnqueueOptions o = {}) {
    o.queue = queue_;
    o.timeout = 60s;
    o.retention = 1h;  // completed tasks stay visible
    auto t = client_->Enqueue(Context::Background(), "work", payload, o);
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->id : "";
  }

  std::vector<std::string> Log() {
    auto r = redis_->Command(Context::Background(), {"LRANGE", "log:" + queue_, "0", "-1"});
    std::vector<std::string> out;
    if (r) {
      for (auto& e : r->elements)
        out.push_back(e.str);
    }
    return out;
  }
  int CountLog(const std::string& prefix) {
    int n = 0;
    for (const auto& l : Log())
      n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string Field(const std::string& id, const std::string& f) {
    auto r = redis_->Command(Context::Background(), {"HGET", QueueKeys(queue_).Task(id), f});
    return r ? r->str : "<error>";
  }
  int64_t Count(const std::vector<std::string>& cmd) {
    auto r = redis_->Command(Context::Background(), cmd);
    return r ? r->integer : -1;
  }
  bool AllCompleted(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (Field(id, "state") != "completed") return false;
    }
    return true;
  }

  // A task whose worker got SIGKILL runs again on another once its lease has run out.
  void KilledWorkersTaskIsRecovered() {
    const std::string id = Enqueue("1500");
    auto a = StartWorker(kFastRecovery);
    ASSERT_TRUE(WaitUntil([&] { return CountLog("start " + id) == 1; }, 10s));
    a->Signal(SIGKILL);
    ASSERT_GT(a->WaitExit(5s), 0);
    auto b = StartWorker(kFastRecovery);
    ASSERT_TRUE(WaitUntil([&] { return Field(id, "state") == "completed"; }, 15s));
    b->Signal(SIGTERM);
    EXPECT_EQ(b->WaitExit(10s), 0);
    EXPECT_EQ(CountLog("start " + id), 2);
    EXPECT_EQ(Field(id, "retried"), "1");
    EXPECT_EQ(Field(id, "last_error"), "task lease expired");
  }
  // SIGTERM: a handler still running after the shutdown wait is cancelled, its task pending again.
  void SigtermRequeuesAHandlerPastTheWait() {
    const std::string id = Enqueue("20000,ctx");
    auto w = StartWorker({"shutdown=500"});
    ASSERT_TRUE(WaitUntil([&] { return CountLog("start " + id) == 1; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    w->Signal(SIGTERM);
    EXPECT_EQ(w->WaitExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Field(id, "state"), "pending");
    EXPECT_EQ(Field(id, "retried"), "0");
    EXPECT_EQ(Count({"LLEN", QueueKeys(queue_).pending}), 1);
  }

  // Every start the handlers logged: task id and Unix ms.
  std::vector<std::pair<std::string, int64_t>> Starts() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& l : Log()) {
      std::istringstream in(l);
      std::string what, id, pid;
      int64_t retried = 0, at = 0;
      if (in >> what >> id >> pid >> retried >> at && what == "start") out.emplace_back(id, at);
    }
    return out;
  }

  // Drains `n` short tasks with 10 slots while `kill` takes the Redis master of the queue down
  // once a third of them started. Every task must run at least once (an enqueue, lease or outcome
  // acknowledged just before the kill may be lost with it; none of that may lose a task) and the
  // queue end empty. Prints the stall.
  void DrainThroughAKill(int n, const std::function<void()>& kill) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(Enqueue("2"));
    std::this_thread::sleep_for(500ms);  // the enqueues reach the replicas
    std::vector<std::string> args = kFastRecovery;
    args.push_back("concurrency=10");
    auto w = StartWorker(args);
    ASSERT_TRUE(WaitUntil([&] { return CountLog("start ") >= n / 3; }, 60s));
    const int64_t killed_at = UnixMillis(std::chrono::system_clock::now());
    kill();
    std::set<std::string> ran;
    const auto all_ran = [&] {
      for (const auto& [id, _] : Starts())
        ran.insert(id);
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return ran.contains(id); });
    };
    EXPECT_TRUE(WaitUntil(all_ran, 90s)) << ran.size() << " of " << n << " tasks ran";
    const QueueKeys k(queue_);
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Count({"LLEN", k.pending}) == 0 && Count({"ZCARD", k.active}) == 0;
        },
        30s));
    // The stall: the longest pause between two starts in the drain (it holds the failover).
    std::vector<int64_t> times;
    for (const auto& [_, at] : Starts())
      times.push_back(at);
    std::sort(times.begin(), times.end());
    int64_t stall = 0, stall_from = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i] - times[i - 1] <= stall) continue;
      stall = times[i] - times[i - 1];
      stall_from = times[i - 1];
    }
    std::cout << "drain of " << n << " tasks through a kill: longest pause between two starts "
              << stall << " ms, from " << stall_from - killed_at << " ms after the kill; "
              << times.size() << " starts" << std::endl;
    w->Signal(SIGTERM);
    EXPECT_EQ(w->WaitExit(20s), 0);
  }

  std::unique_ptr<tarven::redis::Client> redis_;
  std::unique_ptr<Client> client_;
  const std::string queue_ = RandomQueueName();
  std::vector<std::string> backend_;
  std::string log_;
};

}  // namespace taskq::testing
