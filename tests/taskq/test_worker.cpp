// A worker process for the reliability tests: runs a taskq::Server on one queue until SIGINT or
// SIGTERM. Arguments are name=value pairs (address, queue, concurrency, prefetch, the intervals in
// ms, read:
// the Redis read time-out in ms, limits: concurrency limits per type as "type=n,type=n"; more:
// other queues served beside it, as "name,name", each of weight 1; on a cluster or under Sentinel,
// mode, seeds as "host:port,host:port" and master, the name the sentinels know).
//
// Every task's payload is "<ms>" or "<ms>,ctx": the handler sleeps that long (",ctx": stops early
// when its context ends) and succeeds. It logs to the Redis list "log:<queue>" (the first queue)
// the entries "start <id> <pid> <retried> <Unix ms>" and "end <id> <pid>", and counts attempts of a
// task running at once in "running:<queue>:<id>"; an overlap adds the id to the set
// "overlaps:<queue>". The tasks of each type running at once are counted in
// "running-type:{<queue>}:<type>", and the most seen in "max-running:{<queue>}:<type>" (one hash
// tag: one script counts both). A payload ending in
// ",bare" only sleeps (with ",ctx" semantics) and writes nothing to Redis.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "redis/client.h"
#include "taskq/server.h"

namespace {

using namespace std::chrono_literals;
using tarven::Context;

std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return args;
}

std::chrono::milliseconds Ms(const std::map<std::string, std::string>& args, const char* name,
                             int fallback) {
  auto it = args.find(name);
  return std::chrono::milliseconds(it == args.end() ? fallback : std::stoi(it->second));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LoggingHandler : public taskq::Handler {
 public:
  LoggingHandler(tarven::redis::Client& redis, std::string queue)
      : redis_(redis), queue_(std::move(queue)), pid_(std::to_string(getpid())) {}

  tarven::Status ProcessTask(const Context& ctx, const taskq::Task& task) override {
    const auto sleep = std::chrono::milliseconds(std::stoi(task.payload));
    if (task.payload.ends_with(",bare")) {
      (void)ctx.SleepFor(sleep);
      if (auto err = ctx.Err()) return *err;
      return tarven::Ok();
    }
    const auto bg = Context::Background();
    const std::string running = "running:" + queue_ + ":" + task.id;
    const std::string of_type = "running-type:{" + queue_ + "}:" + task.type;
    (void)redis_.Command(
        bg, {"EVAL", kCountRunning, "2", of_type, "max-running:{" + queue_ + "}:" + task.type});
    auto now = redis_.Command(bg, {"INCR", running});
    if (now && now->integer > 1) (void)redis_.Command(bg, {"SADD", "overlaps:" + queue_, task.id});
    (void)redis_.Command(bg, {"RPUSH", "log:" + queue_,
                              "start " + task.id + " " + pid_ + " " + std::to_string(task.retried) +
                                  " " + std::to_string(NowMs())});
    if (task.payload.find(",ctx") != std::string::npos) {
      (void)ctx.SleepFor(sleep);
    } else {
      std::this_thread::sleep_for(sleep);
    }
    (void)redis_.Command(bg, {"DECR", running});
    (void)redis_.Command(bg, {"DECR", of_type});
    (void)redis_.Command(bg, {"RPUSH", "log:" + queue_, "end " + task.id + " " + pid_});
    if (auto err = ctx.Err()) return *err;
    return tarven::Ok();
  }

 private:
  // Counts one more running task of a type and keeps the highest count seen.
  static constexpr const char* kCountRunning = R"(
    local n = redis.call('INCR', KEYS[1])
    if n > tonumber(redis.call('GET', KEYS[2]) or '0') then redis.call('SET', KEYS[2], n) end
    return n)";

  tarven::redis::Client& redis_;
  const std::string queue_;
  const std::string pid_;
};

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  for (size_t start = 0; start < list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

tarven::redis::Options RedisOptions(std::map<std::string, std::string>& args) {
  tarven::redis::Options o;
  o.address = args["address"];
  o.mode = tarven::redis::ModeNamed(args.contains("mode") ? args["mode"] : "single")
               .value_or(tarven::redis::Mode::kSingle);
  o.seeds = Split(args["seeds"]);
  o.sentinel_master = args["master"];
  o.failover_wait = 20s;
  o.read_timeout = Ms(args, "read", 0);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  taskq::ServerConfig c;
  c.redis = RedisOptions(args);
  c.queues = {{args["queue"], 1}};
  for (const std::string& name : Split(args["more"]))
    c.queues[name] = 1;
  c.concurrency = args.contains("concurrency") ? std::stoi(args["concurrency"]) : 4;
  if (args.contains("prefetch")) c.prefetch = std::stoi(args["prefetch"]);
  c.poll_interval = Ms(args, "poll", 100);
  c.forward_interval = Ms(args, "forward", 100);
  c.lease_duration = Ms(args, "lease", 30000);
  c.lease_renew_interval = Ms(args, "renew", 5000);
  c.recovery_interval = Ms(args, "recovery", 60000);
  c.recovery_grace = Ms(args, "grace", 30000);
  c.shutdown_timeout = Ms(args, "shutdown", 8000);
  c.heartbeat_interval = 500ms;
  for (const std::string& entry : Split(args["limits"])) {
    const size_t eq = entry.find('=');
    c.type_limits[entry.substr(0, eq)] = std::stoi(entry.substr(eq + 1));
  }
  c.log_level = taskq::LogLevel::kInfo;
  c.retry_delay = [](int, const tarven::Error&, const taskq::Task&) {
    return std::chrono::nanoseconds(100ms);
  };

  tarven::redis::Client redis(c.redis);
  LoggingHandler handler(redis, args["queue"]);
  taskq::Server server(c);
  tarven::Status s = server.Run(handler);
  if (!s) {
    std::fprintf(stderr, "run failed: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
