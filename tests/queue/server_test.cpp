/*
 * Checks how the worker's settings become a task server's configuration, without contacting Redis.
 * ParseQueueConfig is tested alone for the queue weights, then BuildServerConfig for the whole
 * result, which joins connection options, queue settings and fixed values. No state is shared, so
 * the tests can run in any order.
 */
#include "queue/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace tarven::queue {
namespace {

using Queues = std::map<std::string, int64_t>;

TEST(ParseQueueConfigTest, EmptyMapGivesTheDefaultWeights) {
  config::QueueConfig cfg;
  EXPECT_EQ(ParseQueueConfig(cfg), (Queues{{"critical", 6}, {"default", 3}, {"low", 1}}));
  // Entries that the facility leaves out are passed on unchanged.
  cfg.queues = {{"bulk", 2}, {"off", 0}, {" ", 5}};
  // One entry is enough to switch the defaults off; a zero weight and a blank name come back too.
  EXPECT_EQ(ParseQueueConfig(cfg), cfg.queues);
}

TEST(BuildServerConfigTest, ReachesRedisAsTheSharedClientDoes) {
  redis::Options redis;
  redis.mode = redis::Mode::kCluster;
  redis.seeds = {"10.0.0.8:6380", "10.0.0.9:6380"};
  redis.failover_wait = std::chrono::seconds(7);
  redis.address = "10.0.0.7:6380";
  redis.password = "secret";
  redis.db = 4;
  redis.pool_size = 99;
  redis.read_timeout = std::chrono::seconds(42);
  config::QueueConfig cfg;
  cfg.concurrency = 3;
  cfg.queues = {{"critical", 9}};
  cfg.timeout = std::chrono::seconds(1);
  cfg.wait_replicas = 1;
  cfg.wait_timeout = std::chrono::milliseconds(250);

  taskq::ServerConfig sc = BuildServerConfig(redis, cfg);
  EXPECT_EQ(sc.redis.mode, redis::Mode::kCluster);
  EXPECT_EQ(sc.redis.seeds, redis.seeds);
  EXPECT_EQ(sc.redis.failover_wait, std::chrono::seconds(7));
  EXPECT_EQ(sc.redis.address, "10.0.0.7:6380");
  EXPECT_EQ(sc.redis.password, "secret");
  EXPECT_EQ(sc.redis.db, 4);
  EXPECT_EQ(sc.redis.read_timeout, std::chrono::seconds(42));
  EXPECT_EQ(sc.concurrency, 3);
  EXPECT_EQ(sc.durability.replicas, 1);
  EXPECT_EQ(sc.durability.timeout, std::chrono::milliseconds(250));
  // The weights are int64_t in the settings and int in the server's map.
  EXPECT_EQ(sc.queues, (std::map<std::string, int>{{"critical", 9}}));
  EXPECT_EQ(sc.log_level, taskq::LogLevel::kWarn);
  EXPECT_EQ(sc.diagnostics_sink, nullptr);
  EXPECT_EQ(sc.retry_delay, nullptr);
  // Eight seconds although cfg.timeout is one second: the stop limit does not follow that setting.
  // The two intervals below have no counterpart set above either.
  EXPECT_EQ(sc.shutdown_timeout, std::chrono::seconds(8));
  EXPECT_EQ(sc.poll_interval, std::chrono::seconds(1));
  EXPECT_EQ(sc.forward_interval, std::chrono::seconds(5));
}

TEST(BuildServerConfigTest, NonPositiveConcurrencyGivesTenSlotsAndDefaultQueues) {
  // Zero and a negative number take the same path: both become 10, not an error. The queue map is
  // left empty, so the default weights must appear as well.
  for (int64_t concurrency : {0, -4}) {
    config::QueueConfig cfg;
    cfg.concurrency = concurrency;
    taskq::ServerConfig sc = BuildServerConfig(redis::Options{}, cfg);
    EXPECT_EQ(sc.concurrency, 10) << concurrency;
    EXPECT_EQ(sc.queues, (std::map<std::string, int>{{"critical", 6}, {"default", 3}, {"low", 1}}));
  }
}

}  // namespace
}  // namespace tarven::queue
