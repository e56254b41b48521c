// Task-queue throughput and idle latency of the engine alone against a local Redis (address in
// TARVEN_BENCH_REDIS, "host:port"); the drain also with the worker's task metrics fed, and the
// drain and the latency also on a local cluster (its nodes in TARVEN_BENCH_CLUSTER, "host:port"
// comma-separated; skipped without it). Run through
// bench/taskq/run.sh, which prints them after the worker binary's figures beside the peer queue's,
// and redis-benchmark on the same script shape.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "metrics/worker_metrics.h"
#include "queue/metrics_observer.h"
#include "redis/client.h"
#include "taskq/broker.h"
#include "taskq/client.h"
#include "taskq/keys.h"
#include "taskq/server.h"

namespace {

using namespace std::chrono_literals;
using tarven::Context;
using Steady = std::chrono::steady_clock;

std::string Address() {
  const char* a = std::getenv("TARVEN_BENCH_REDIS");
  return a != nullptr ? a : "127.0.0.1:6379";
}

std::vector<std::string> ClusterNodes() {
  const char* list = std::getenv("TARVEN_BENCH_CLUSTER");
  std::vector<std::string> nodes;
  for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
    const size_t comma = std::min(rest.find(','), rest.size());
    nodes.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return nodes;
}

// The single server, or with `cluster` the cluster of TARVEN_BENCH_CLUSTER.
tarven::redis::Options RedisOptions(int pool_size, bool cluster = false) {
  tarven::redis::Options o;
  o.address = Address();
  o.pool_size = pool_size;
  if (cluster) {
    const auto nodes = ClusterNodes();
    o.mode = tarven::redis::Mode::kCluster;
    o.address = nodes.front();
    o.seeds.assign(nodes.begin() + 1, nodes.end());
  }
  return o;
}

// False (and the benchmark skipped) when it runs on a cluster that was not given.
bool Reachable(benchmark::State& state, bool cluster) {
  if (!cluster || !ClusterNodes().empty()) return true;
  state.SkipWithError("TARVEN_BENCH_CLUSTER is not set");
  return false;
}

std::string NewQueue() {
  static std::mt19937_64 rng(std::random_device{}());
  return "bench-" + std::to_string(rng());
}

// Enqueues `n` no-op tasks from 8 threads.
void Fill(tarven::redis::Client& redis, const std::string& queue, int n) {
  taskq::Client client(redis);
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      taskq::EnqueueOptions o;
      o.queue = queue;
      o.timeout = 60s;
      while (next++ < n) {
        if (!client.Enqueue(Context::Background(), "noop", "{}", o)) std::abort();
      }
    });
  }
  for (auto& t : threads)
    t.join();
}

void DropQueue(tarven::redis::Client& redis, const std::string& queue) {
  // KEYS rides with a key of the queue, so on a cluster it goes to the master holding them all.
  auto keys = redis.Pipeline(Context::Background(), {{"EXISTS", taskq::QueueKeys(queue).pending},
                                                     {"KEYS", "tq:{" + queue + "}:*"}});
  if (!keys) return;
  for (const auto& k : (*keys)[1].elements)
    (void)redis.Command(Context::Background(), {"UNLINK", k.str});
  (void)redis.Command(Context::Background(), {"SREM", std::string(taskq::kQueuesKey), queue});
}

// Counts handler calls and lets a waiter block until a number is reached; records start times.
class CountingHandler : public taskq::Handler {
 public:
  tarven::Status ProcessTask(const Context&, const taskq::Task&) override {
    {
      std::lock_guard lock(mu_);
      ++count_;
      last_start_ = Steady::now();
    }
    cv_.notify_all();
    return tarven::Ok();
  }
  Steady::time_point WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
    return last_start_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  Steady::time_point last_start_;
};

// `wait_replicas`: replicas each exchange call waits for (WAIT), 0: none.
taskq::ServerConfig ServerFor(const std::string& queue, int concurrency, bool cluster,
                              int wait_replicas = 0) {
  taskq::ServerConfig c;
  c.redis = RedisOptions(1, cluster);
  c.durability.replicas = wait_replicas;
  c.concurrency = concurrency;
  c.queues = {{queue, 1}};
  return c;  // production intervals
}

// The worker's task metrics, fed as the worker feeds them while its operations endpoint is on.
struct Metered {
  explicit Metered(const std::string& queue)
      : metrics(registry, tarven::metrics::LabelFolder({queue}, {"noop"}), 10), observer(metrics) {}
  tarven::metrics::Registry registry;
  tarven::metrics::WorkerMetrics metrics;
  tarven::queue::MetricsObserver observer;
};

// Drains N pending no-op tasks with 10 worker slots, with or without the task metrics fed.
void BM_DrainPending(benchmark::State& state, bool metered, bool cluster, int wait_replicas) {
  if (!Reachable(state, cluster)) return;
  const int n = static_cast<int>(state.range(0));
  tarven::redis::Client redis(RedisOptions(16, cluster));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string queue = NewQueue();
    Fill(redis, queue, n);
    CountingHandler handler;
    taskq::ServerConfig config = ServerFor(queue, 10, cluster, wait_replicas);
    std::optional<Metered> metrics;
    if (metered) config.observer = &metrics.emplace(queue).observer;
    taskq::Server server(config);
    state.ResumeTiming();
    if (!server.Start(handler)) std::abort();
    handler.WaitFor(n);
    state.PauseTiming();
    server.Shutdown();
    DropQueue(redis, queue);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_DrainPending, unobserved, false, false, 0)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DrainPending, metrics, true, false, 0)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same on the cluster (three masters with a replica each), and with every exchange call
// waiting for the replica (queue.wait_replicas 1).
BENCHMARK_CAPTURE(BM_DrainPending, cluster, false, true, 0)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DrainPending, cluster_wait_1, false, true, 1)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Redis-bound ceiling of the same work one task at a time: 10 threads taking one task and
// ending its attempt with the exchange script, back to back, without handlers or bookkeeping.
void BM_ScriptPairCeiling(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tarven::redis::Client redis(RedisOptions(16));
  taskq::Broker broker(redis);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string queue = NewQueue();
    const taskq::QueueKeys keys(queue);
    Fill(redis, queue, n);
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([&, t] {
        const std::string token = "bench-" + std::to_string(t);
        for (;;) {
          auto got = broker.Dequeue(Context::Background(), {&keys}, token, 30s);
          if (!got || !got->has_value()) return;
          (void)broker.End(Context::Background(), keys, (*got)->id, token,
                           taskq::Finish{taskq::Outcome::kDone, "", {}, {}});
        }
      });
    }
    for (auto& t : threads)
      t.join();
    state.PauseTiming();
    DropQueue(redis, queue);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ScriptPairCeiling)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Enqueue-to-start latency on an idle server (production poll interval of 1 s), one task at a
// time; reports the median and the 99th percentile.
void BM_IdleLatency(benchmark::State& state, bool cluster) {
  if (!Reachable(state, cluster)) return;
  const int n = static_cast<int>(state.range(0));
  tarven::redis::Client redis(RedisOptions(2, cluster));
  taskq::Client client(redis);
  std::vector<double> micros;
  for (auto _ : state) {
    const std::string queue = NewQueue();
    CountingHandler handler;
    taskq::Server server(ServerFor(queue, 10, cluster));
    if (!server.Start(handler)) std::abort();
    std::this_thread::sleep_for(1500ms);  // every slot idle
    taskq::EnqueueOptions o;
    o.queue = queue;
    o.timeout = 60s;
    for (int i = 1; i <= n; ++i) {
      const auto sent = Steady::now();
      if (!client.Enqueue(Context::Background(), "noop", "{}", o)) std::abort();
      const auto started = handler.WaitFor(i);
      micros.push_back(std::chrono::duration<double, std::micro>(started - sent).count());
      std::this_thread::sleep_for(20ms);  // idle again
    }
    server.Shutdown();
    DropQueue(redis, queue);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK_CAPTURE(BM_IdleLatency, single, false)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleLatency, cluster, true)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
