// tarven-queue run as a child process against the shared Redis: output, exit status, messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

#include "e2e/process.h"
#include "redis/client.h"
#include "taskq/keys.h"
#include "testing/servers.h"
#include "tools/queue_cli_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using Outcome = tarven::testing::CliOutcome;

std::string RandomName(const std::string& prefix) {
  // Seeded once per process, so names differ between calls and, in practice, between runs that
  // share one Redis.
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + std::to_string(rng());
}

// Gives each test a randomly named queue of its own, because the Redis server is shared and may
// hold queues of other tests. The checks therefore look only at queue_, and TearDown removes only
// what belongs to it.
class QueueCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the port variable is missing, the macro returns from SetUp, so env_, work_dir_ and
    // queue_ stay empty and the test body does not run.
    TARVEN_REQUIRE_REDIS();
    const tarven::testing::RedisServer server;
    // The child gets exactly these variables, so settings such as the password, database and mode
    // are left unset whatever the caller's own environment holds.
    env_ = {{"TARVEN_REDIS_ADDRESS", server.host},
            {"TARVEN_REDIS_PORT", std::to_string(server.port)}};
    work_dir_ = tarven::testing::MakeTempDir("queue-cli-");
    queue_ = RandomName("cli-");
  }

  void TearDown() override {
    // An empty work_dir_ means SetUp returned early: there is nothing to remove and perhaps no
    // server to reach.
    if (work_dir_.empty()) return;
    std::filesystem::remove_all(work_dir_);
    tarven::redis::Options options;
    options.address = tarven::testing::RedisServer().address();
    tarven::redis::Client redis(options);
    const auto ctx = tarven::Context::Background();
    // The braces are literal in a KEYS pattern, so queue cli-42 matches "tq:{cli-42}:*" and
    // nothing of a queue whose name merely starts the same way. The queue's name in the set at
    // kQueuesKey is removed separately below.
    auto keys = redis.Command(ctx, {"KEYS", "tq:{" + queue_ + "}:*"});
    // DEL without a key is an error in Redis, so it is sent only when something was found. The
    // results of the deletions are ignored: a failed cleanup does not fail the test.
    if (keys && !keys->elements.empty()) {
      std::vector<std::string> del = {"DEL"};
      for (const auto& k : keys->elements)
        del.push_back(k.str);
      (void)redis.Command(ctx, del);
    }
    (void)redis.Command(ctx, {"SREM", std::string(taskq::kQueuesKey), queue_});
  }

  static tarven::redis::Options Redis() {
    tarven::redis::Options options;
    options.address = tarven::testing::RedisServer().address();
    return options;
  }

  Outcome Run(std::vector<std::string> args) {
    return tarven::testing::RunQueueCli(std::move(args), env_, work_dir_);
  }

  json RunJson(std::vector<std::string> args) {
    return tarven::testing::RunQueueCliJson(std::move(args), env_, work_dir_);
  }

  std::map<std::string, std::string> env_;
  std::string work_dir_;
  std::string queue_;
};

TEST_F(QueueCliTest, EnqueuedTaskIsListedShownAndRunNow) {
  const std::string payload = R"({"iccids": ["8986001"], "note": "中文"})";
  // The one-hour delay puts the task in the scheduled state. The other options are read back below
  // in normalised form: 2m as 120 seconds, and 03:04:05 at +08:00 as 19:04:05 UTC on the day
  // before.
  json enqueued =
      RunJson({"enqueue", "iot_card:import", payload, "--queue", queue_, "--max-retry", "3",
               "--timeout", "2m", "--process-in", "1h", "--deadline", "2030-01-02T03:04:05+08:00"});
  ASSERT_TRUE(enqueued.is_object());
  const std::string id = enqueued["id"];
  EXPECT_EQ(enqueued["state"], "scheduled");

  json queues = RunJson({"queues"});
  ASSERT_TRUE(queues.is_array());
  auto mine = std::find_if(queues.begin(), queues.end(),
                           [&](const json& q) { return q["queue"] == queue_; });
  ASSERT_NE(mine, queues.end());
  EXPECT_EQ((*mine)["scheduled"], 1);
  EXPECT_EQ((*mine)["pending"], 0);
  EXPECT_EQ((*mine)["paused"], false);

  json listed = RunJson({"list", queue_, "scheduled"});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // Compared as a string, so the spaces and the non-ASCII text must come back unchanged; a payload
  // parsed and written out again could differ.
  EXPECT_EQ(listed[0]["payload"], payload) << "stored as given";
  EXPECT_EQ(RunJson({"list", queue_, "scheduled", "--page", "1", "--limit", "1"}).size(), 1u);
  // A page past the end is an empty list and not an error, since RunJson also expects exit status
  // 0.
  EXPECT_EQ(RunJson({"list", queue_, "scheduled", "--page", "2", "--limit", "1"}).size(), 0u);

  json shown = RunJson({"show", queue_, id});
  EXPECT_EQ(shown["type"], "iot_card:import");
  EXPECT_EQ(shown["queue"], queue_);
  EXPECT_EQ(shown["max_retry"], 3);
  EXPECT_EQ(shown["retried"], 0);
  EXPECT_EQ(shown["timeout_seconds"], 120);
  EXPECT_EQ(shown["deadline"], "2030-01-01T19:04:05.000Z");
  // The exact time depends on when the command ran, so only its presence is checked.
  EXPECT_TRUE(shown["process_at"].is_string());

  // Running the task now makes it pending an hour before its time.
  Outcome run = Run({"run", queue_, id});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "task " + id + " in queue " + queue_ + ": pending\n");
  EXPECT_EQ(RunJson({"show", queue_, id})["state"], "pending");

  Outcome table = Run({"list", queue_, "pending"});
  EXPECT_EQ(table.code, 0) << table.err;
  // The header line must start with the ID column, hence position 0.
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')).find("ID"), 0u);
  EXPECT_NE(table.out.find(id + "  iot_card:import  "), std::string::npos) << table.out;
}

TEST_F(QueueCliTest, ATaskRunAgainFromTheArchiveKeepsNoArchiveTime) {
  const std::string id = RunJson({"enqueue", "email:send", "{}", "--queue", queue_})["id"];
  ASSERT_EQ(Run({"archive", queue_, id}).code, 0);
  EXPECT_TRUE(RunJson({"show", queue_, id})["archived_at"].is_string());
  ASSERT_EQ(Run({"run", queue_, id}).code, 0);
  json shown = RunJson({"show", queue_, id});
  EXPECT_EQ(shown["state"], "pending");
  EXPECT_TRUE(shown["archived_at"].is_null()) << shown.dump();
  // The text form shows the missing time as a dash where JSON has null.
  EXPECT_EQ(Run({"show", queue_, id}).out.find("archived_at:     -\n") != std::string::npos, true);
  tarven::redis::Client redis(Redis());
  // Looks at the stored hash itself: HEXISTS answers 1 even for an empty value, so 0 proves that
  // the field was removed and not just blanked.
  auto stored = redis.Command(tarven::Context::Background(),
                              {"HEXISTS", taskq::QueueKeys(queue_).Task(id), "archived_at"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->integer, 0);
}

// The limit keys as the protocol lays them out: two places of "slow" taken (one of them lapsed)
// and one task waiting.
TEST_F(QueueCliTest, QueuesShowTheLimitsAndTheirUse) {
  const std::string waiting = RunJson({"enqueue", "slow", "{}", "--queue", queue_})["id"];
  const taskq::QueueKeys k(queue_);
  const std::string future =
      std::to_string(taskq::UnixMillis(std::chrono::system_clock::now() + std::chrono::minutes(1)));
  tarven::redis::Client redis(Redis());
  // The scores are expiry times in Unix milliseconds: "a" lapses in a minute, while "lapsed" with
  // score 1 ran out long ago. LREM with count 0 removes every occurrence of the ID, and LPUSH then
  // puts it on the waiting list, so the task is moved and not duplicated.
  auto r = redis.Pipeline(tarven::Context::Background(),
                          {{"HSET", k.limits, "slow", "2"},
                           {"ZADD", k.Running("slow"), future, "a", "1", "lapsed"},
                           {"LREM", k.pending, "0", waiting},
                           {"LPUSH", k.Waiting("slow"), waiting}});
  ASSERT_TRUE(r);

  json queues = RunJson({"queues"});
  auto mine = std::find_if(queues.begin(), queues.end(),
                           [&](const json& q) { return q["queue"] == queue_; });
  ASSERT_NE(mine, queues.end());
  // The pending list itself is now empty, so this 1 is the waiting task: waiting tasks count as
  // pending, and the listing below returns them as such. Of the two places taken only the
  // unexpired one counts, which gives running 1.
  EXPECT_EQ((*mine)["pending"], 1);
  EXPECT_EQ((*mine)["limits"],
            json::parse(R"([{"type":"slow","limit":2,"running":1,"waiting":1}])"));
  EXPECT_EQ(RunJson({"list", queue_, "pending"})[0]["id"], waiting);
  Outcome table = Run({"queues"});
  EXPECT_NE(table.out.find(queue_ + "  slow  2      1        1"), std::string::npos) << table.out;
}

TEST_F(QueueCliTest, RefusesATakenTaskId) {
  const std::string id = RandomName("id-");
  Outcome first = Run({"enqueue", "email:send", "{}", "--queue", queue_, "--id", id});
  ASSERT_EQ(first.code, 0) << first.err;
  // The payload differs from the first, so the refusal rests on the ID and not on equal content.
  // It exits with 1, as the command line itself is well formed.
  Outcome second = Run({"enqueue", "email:send", "[1]", "--queue", queue_, "--id", id});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "tarven-queue: enqueue: task ID \"" + id +
                            "\" is already used in queue \"" + queue_ + "\"\n");
}

TEST_F(QueueCliTest, UsageErrorsExitWithTwoAndOneLine) {
  // Messages are given without the program name and newline, which the loop adds. The cases do not
  // use queue_, so TearDown would not remove a task that one of them stored; a new case must be
  // one that is refused.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"show", "q"}, "show takes 2 arguments, got 1 (usage: tarven-queue show QUEUE ID)"},
      {{"list", "q", "done"},
       "unknown state \"done\" (expected pending, scheduled, retry, active, archived or "
       "completed)"},
      {{"list", "q", "pending", "--limit", "0"},
       "--limit must be an integer from 1 to 1000, got \"0\""},
      {{"queues", "--verbose"}, "unknown option \"--verbose\""},
      {{"enqueue", "t", "{oops"}, "the payload is not valid JSON: {oops"},
      {{"enqueue", "t", "{}", "--timeout"}, "option --timeout needs a value"},
      {{"enqueue", "t", "{}", "--timeout", "5"}, "--timeout: missing unit in duration \"5\""},
      {{"enqueue", "t", "{}", "--process-at", "2030-01-01T00:00:00Z", "--process-in", "1m"},
       "--process-at and --process-in cannot be used together"},
      {{"enqueue", "t", "{}", "--deadline", "tomorrow"},
       "--deadline: invalid time \"tomorrow\" (expected RFC 3339, e.g. 2026-03-01T08:30:00Z)"},
      {{"enqueue", " ", "{}"}, "enqueue: task type is empty"},
      {{"enqueue", "t", "{}", "--id", ""}, "--id must not be empty or blank"},
      {{"enqueue", "t", "{}", "--id", " "}, "--id must not be empty or blank"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 2) << c.message;
    // Comparing the whole of standard error also rules out a second line, such as a usage text.
    EXPECT_EQ(o.err, "tarven-queue: " + c.message + "\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(QueueCliTest, HelpGoesToStandardOutput) {
  Outcome o = Run({"list", "--help"});
  EXPECT_EQ(o.code, 0);
  // Only the first line is fixed here, so the description under it can change freely.
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "Usage: tarven-queue list QUEUE STATE [--limit N] [--page N] [--json]");
  EXPECT_EQ(o.err, "");
}

TEST_F(QueueCliTest, ReportsAnUnreachableRedis) {
  // Changes only what the child sees; TearDown reads the server's address afresh and still reaches
  // the real one.
  env_["TARVEN_REDIS_PORT"] = "1";  // nothing listens on port 1 of the loopback
  Outcome o = Run({"queues"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "tarven-queue: inspect: list queues: redis dial " +
                       env_["TARVEN_REDIS_ADDRESS"] + ":1: Connection refused\n");
}

}  // namespace
