// A fixture for tests against the shared Redis: a fresh queue name per test ("t-<random>"), so
// tests never collide, and removal of every key of that queue afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.h"
#include "taskq/client.h"
#include "taskq/keys.h"
#include "taskq/server.h"
#include "testing/servers.h"

namespace taskq::testing {

using namespace std::chrono_literals;

// Gives each test queues of its own on a live Redis and the tools to watch them. SetUp connects,
// NewQueue records the names it hands out, and TearDown deletes what lies under them. Tests
// enqueue through the client, read stored hashes with Field and integer replies with Integer, and
// use WaitUntil for work a server does in the background. The random engine here is shared by all
// callers, so a mutex guards it.
inline std::string RandomQueueName() {
  static std::mt19937_64 rng(std::random_device{}());
  static std::mutex mu;
  std::lock_guard lock(mu);
  return "t-" + std::to_string(rng());
}

inline tarven::redis::Options RedisAt(const std::string& address) {
  tarven::redis::Options o;
  o.address = address;
  return o;
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is read, so it gets one more try after the last sleep,
  // and the wait can overrun `timeout` by about one sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Diagnostic lines collected from a server.
class Lines {
 public:
  Diagnostics::Sink Sink() {
    // The sink captures this object, so it must outlive the server that was given the sink.
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // A line counts once, however often `part` occurs in it.
    for (const auto& l : lines_)
      n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEN_REQUIRE_REDIS();
    address_ = tarven::testing::RedisServer().address();
    redis_ = std::make_unique<tarven::redis::Client>(RedisAt(address_));
    client_ = std::make_unique<Client>(*redis_);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, and then there is no client to clean
    // up with.
    if (!redis_) return;
    auto ctx = tarven::Context::Background();
    for (const auto& q : queues_) {
      // The closing brace is part of the pattern, so queue t-1 does not match the keys of t-12.
      auto keys = redis_->Command(ctx, {"KEYS", "tq:{" + q + "}:*"});
      // DEL without a key is an error in Redis, so an empty match is skipped.
      if (keys && !keys->elements.empty()) {
        std::vector<std::string> del = {"DEL"};
        for (const auto& k : keys->elements)
          del.push_back(k.str);
        (void)redis_->Command(ctx, del);
      }
      (void)redis_->Command(ctx, {"SREM", std::string(kQueuesKey), q});
    }
  }

  // A new queue owned by this test.
  std::string NewQueue() { return queues_.emplace_back(RandomQueueName()); }

  // Short intervals for tests; the production defaults are tested as values elsewhere.
  ServerConfig FastConfig(std::map<std::string, int> queues) {
    ServerConfig c;
    c.redis = RedisAt(address_);
    c.concurrency = 4;
    c.queues = std::move(queues);
    c.poll_interval = 50ms;
    c.forward_interval = 50ms;
    c.recovery_interval = 100ms;
    c.recovery_grace = 50ms;
    // With a renewal every 100 ms, a 2 s lease leaves room for about twenty renewals before it
    // runs out, so a slow machine does not lose it at once.
    c.lease_duration = 2s;
    c.lease_renew_interval = 100ms;
    c.heartbeat_interval = 200ms;
    c.shutdown_timeout = 300ms;
    c.retry_delay = [](int, const tarven::Error&, const Task&) {
      return std::chrono::nanoseconds(50ms);
    };
    c.diagnostics_sink = lines_.Sink();
    c.log_level = LogLevel::kDebug;
    return c;
  }

  tarven::Result<TaskInfo> Enqueue(const std::string& queue, const std::string& type,
                                   const std::string& payload = "{}", EnqueueOptions options = {}) {
    options.queue = queue;
    // A caller's own timeout or deadline is kept; the queue in `options` is always overwritten.
    if (options.timeout.count() == 0 && !options.deadline) options.timeout = 30s;
    return client_->Enqueue(tarven::Context::Background(), type, payload, options);
  }

  std::string Field(const std::string& queue, const std::string& id, const std::string& field) {
    auto r =
        redis_->Command(tarven::Context::Background(), {"HGET", QueueKeys(queue).Task(id), field});
    return r ? r->str : "<error>";
  }

  int64_t Integer(const std::vector<std::string>& command) {
    auto r = redis_->Command(tarven::Context::Background(), command);
    // No count such as ZCARD or LLEN can be -1, so a failed command stands out there; TTL,
    // however, also replies -1 for a key without an expiry.
    return r ? r->integer : -1;
  }

  std::string address_;
  std::unique_ptr<tarven::redis::Client> redis_;
  std::unique_ptr<Client> client_;
  std::vector<std::string> queues_;
  Lines lines_;
};

}  // namespace taskq::testing
