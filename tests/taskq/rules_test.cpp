// The pure rules of the task queue: queue table and order, retry delay, deadline, outcome after a
// failure, task decoding, diagnostics rate limit. No server needed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "taskq/attempt_rules.h"
#include "taskq/client.h"
#include "taskq/diagnostics.h"
#include "taskq/errors.h"
#include "taskq/keys.h"
#include "taskq/queue_order.h"
#include "taskq/retry_delay.h"
#include "taskq/task_info.h"

namespace taskq {
namespace {

using namespace std::chrono_literals;
using tarven::Error;

// Of seven entries three survive: weights of zero or less and names that are empty or just
// whitespace are dropped.
TEST(QueueTableTest, LeavesOutBadEntriesAndFallsBackToDefault) {
  auto q = NormalizeQueues(
      {{"critical", 6}, {"default", 3}, {"low", 1}, {"zero", 0}, {"neg", -2}, {"", 5}, {" \t", 4}});
  ASSERT_EQ(q.size(), 3u);
  // Comparing as a map leaves the order of the entries open.
  std::map<std::string, int> got;
  for (const auto& e : q)
    got[e.name] = e.weight;
  EXPECT_EQ(got, (std::map<std::string, int>{{"critical", 6}, {"default", 3}, {"low", 1}}));

  // An empty table and one whose entries are all unusable end the same way, so a server is not
  // left without a queue to serve.
  for (const std::map<std::string, int>& none :
       {std::map<std::string, int>{}, std::map<std::string, int>{{"a", 0}, {" ", 3}}}) {
    auto fallback = NormalizeQueues(none);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].name, "default");
    EXPECT_EQ(fallback[0].weight, 1);
  }
}

TEST(QueueOrderTest, FirstQueueFollowsTheWeightsAndEveryQueueIsTried) {
  auto queues = NormalizeQueues({{"critical", 6}, {"default", 3}, {"low", 1}});
  // The fixed seed makes runs repeatable, so the tolerances below do not fail at random from one
  // run to the next.
  std::mt19937_64 rng(42);
  constexpr int kDraws = 60000;
  std::map<std::string, int> first;
  std::map<std::string, int> second_after_critical;
  for (int i = 0; i < kDraws; ++i) {
    auto order = DrawQueueOrder(queues, rng);
    ASSERT_EQ(order.size(), 3u);
    ++first[order[0]->name];
    if (order[0]->name == "critical") ++second_after_critical[order[1]->name];
  }
  // The weights add up to 10, giving 0.6, 0.3 and 0.1. With 60000 draws the standard deviation for
  // 0.6 is about 0.002, so 0.01 leaves a margin of five.
  EXPECT_NEAR(first["critical"] / double(kDraws), 0.6, 0.01);
  EXPECT_NEAR(first["default"] / double(kDraws), 0.3, 0.01);
  EXPECT_NEAR(first["low"] / double(kDraws), 0.1, 0.01);
  // Behind "critical", the shuffled list's remaining entries are 3 "default" and 1 "low".
  const double behind = second_after_critical["default"] + second_after_critical["low"];
  // About 36000 draws have "critical" first, and among them "default" should follow in 3 / (3 + 1)
  // = 0.75 of the cases. The smaller sample gets the wider tolerance.
  EXPECT_NEAR(second_after_critical["default"] / behind, 0.75, 0.015);

  auto single = NormalizeQueues({{"only", 5}});
  EXPECT_EQ(DrawQueueOrder(single, rng).front()->name, "only");
}

TEST(RetryDelayTest, FormulaRangesAndRandomDraws) {
  struct Row {
    int n;
    int64_t min_s, max_s;
  };
  // The rows follow n^4 + 15 + r * (n + 1) with r from 0 to 29. For n = 2 the least is 16 + 15 =
  // 31 and the most is 31 + 29 * 3 = 118.
  const Row rows[] = {{0, 15, 44},  {1, 16, 74},   {2, 31, 118},
                      {3, 96, 212}, {4, 271, 416}, {5, 640, 814}};
  Task task;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(RetryDelayFor(row.n, 0).count(), row.min_s);
    EXPECT_EQ(RetryDelayFor(row.n, 29).count(), row.max_s);
    std::set<int64_t> seen;
    // If the 30 values are equally likely, a given one is missed by 2000 draws with a chance of
    // (29/30)^2000, below 1e-29, so the count of 30 further down is no gamble.
    for (int i = 0; i < 2000; ++i) {
      auto d = std::chrono::duration_cast<std::chrono::seconds>(
          DefaultRetryDelay(row.n, Error("x"), task));
      ASSERT_GE(d.count(), row.min_s);
      ASSERT_LE(d.count(), row.max_s);
      // Taking off the fixed part n^4 + 15 leaves r * (n + 1), which must divide evenly. This
      // catches a delay that is in range but built differently.
      ASSERT_EQ((d.count() - row.n * row.n * row.n * row.n - 15) % (row.n + 1), 0);
      seen.insert(d.count());
    }
    EXPECT_EQ(seen.size(), 30u) << "every r in 0..29 is drawn";
  }
  // (2^30)^4 is 2^120, far beyond 64 bits; the result must still be positive and not wrap around.
  EXPECT_GT(RetryDelayFor(1 << 30, 29).count(), 0) << "huge retry counts do not overflow";
}

TEST(AttemptDeadlineTest, EarlierOfDeadlineAndTimeoutElseFallback) {
  const SysTime fetched = FromUnixMillis(1'000'000);
  TaskInfo t;
  // Starts as false so that the first call has to set it. Later calls reuse the variable and so
  // have to clear it again.
  bool fallback = false;
  // With neither a timeout nor a deadline the passed default of 30 minutes applies, and the flag
  // reports that.
  EXPECT_EQ(AttemptDeadline(t, fetched, 30min, fallback), fetched + 30min);
  EXPECT_TRUE(fallback);

  t.timeout = 10s;
  EXPECT_EQ(AttemptDeadline(t, fetched, 30min, fallback), fetched + 10s);
  EXPECT_FALSE(fallback);
  // The earlier limit wins: 5s beats the 10s timeout, while a deadline at 50s loses to it.
  t.deadline = fetched + 5s;
  EXPECT_EQ(AttemptDeadline(t, fetched, 30min, fallback), fetched + 5s);
  t.deadline = fetched + 50s;
  EXPECT_EQ(AttemptDeadline(t, fetched, 30min, fallback), fetched + 10s);
  // A timeout of zero means "no timeout". Taken literally it would end the attempt at the moment
  // of the fetch; instead the deadline at 50s decides.
  t.timeout = 0s;
  EXPECT_EQ(AttemptDeadline(t, fetched, 30min, fallback), fetched + 50s);
  EXPECT_FALSE(fallback);
}

TEST(FailureOutcomeTest, ArchivesOrRetries) {
  const SysTime now = FromUnixMillis(5'000'000);
  // The delay depends on n, so retry_at shows which count was passed: with retried = 1 it must be
  // 101 seconds after now, which is the count before this failure is added.
  RetryDelayFunc delay = [](int n, const Error&, const Task&) {
    return std::chrono::nanoseconds(std::chrono::seconds(100 + n));
  };
  TaskInfo t;
  t.max_retry = 3;
  t.retried = 1;
  struct Case {
    const char* name;
    Error error;
    int max_retry, retried;
    Outcome want;
  };
  // A retry needs an ordinary error and retried below max_retry: 1 of 3 retries, 3 of 3 archives.
  // Skip-retry and cancellation archive even with retries left, and the wrapped row shows that the
  // cause is found inside an outer error.
  const Case cases[] = {
      {"ordinary error", Error("boom"), 3, 1, Outcome::kRetry},
      {"skip retry", Error(kSkipRetry), 3, 0, Outcome::kArchive},
      {"wrapped skip retry", Error::Wrap("bad payload", Error(kSkipRetry)), 3, 0,
       Outcome::kArchive},
      {"no retries allowed", Error("boom"), 0, 0, Outcome::kArchive},
      {"retries used up", Error("boom"), 3, 3, Outcome::kArchive},
      {"cancelled", Error(kTaskCanceled), 3, 0, Outcome::kArchive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.max_retry = c.max_retry;
    t.retried = c.retried;
    Finish f = FailureOutcome(t, c.error, delay, now);
    EXPECT_EQ(f.outcome, c.want);
    // The stored text is the full message, including what a wrapper added.
    EXPECT_EQ(f.error, c.error.message());
    if (c.want == Outcome::kRetry) {
      EXPECT_EQ(f.retry_at, now + std::chrono::seconds(100 + c.retried));
    }
  }
}

TEST(DecodeTaskTest, ReadsFieldsAndRefusesMalformedOnes) {
  // The payload holds a NUL byte, so its length is given explicitly; built from the bare literal
  // it would end after "{". Timeout and retention are in seconds, deadline is in milliseconds.
  FieldMap good = {{"type", "email:send"}, {"payload", std::string("{\0}", 3)},
                   {"max_retry", "3"},     {"retried", "1"},
                   {"timeout", "60"},      {"deadline", "1700000000000"},
                   {"retention", "3600"},  {"state", "retry"},
                   {"last_error", "boom"}, {"enqueued_at", "1600000000000"},
                   {"cancel", "1"}};
  auto t = DecodeTask("q", "id-1", good);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->id, "id-1");
  EXPECT_EQ(t->queue, "q");
  EXPECT_EQ(t->payload, std::string("{\0}", 3));
  EXPECT_EQ(t->max_retry, 3);
  EXPECT_EQ(t->retried, 1);
  EXPECT_EQ(t->timeout, 60s);
  EXPECT_EQ(t->deadline, FromUnixMillis(1700000000000));
  EXPECT_EQ(t->retention, 3600s);
  EXPECT_EQ(t->state, TaskState::kRetry);
  EXPECT_EQ(t->last_error, "boom");
  EXPECT_TRUE(t->cancel_requested);

  // A type alone is enough: the retry limit falls back to its default and the deadline stays
  // unset.
  auto minimal = DecodeTask("q", "id-2", {{"type", "x"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->max_retry, kDefaultMaxRetry);
  EXPECT_FALSE(minimal->deadline.has_value());

  // An empty type counts as missing, but an empty deadline is a malformed number and not an absent
  // one. Only leaving a field out selects its default.
  const std::pair<FieldMap, const char*> bad[] = {
      {{{"payload", "x"}}, "field \"type\" is missing"},
      {{{"type", ""}}, "field \"type\" is missing"},
      {{{"type", "x"}, {"max_retry", "abc"}}, "field \"max_retry\" is not an integer: \"abc\""},
      {{{"type", "x"}, {"retried", "-1"}}, "field \"retried\" is out of range: \"-1\""},
      {{{"type", "x"}, {"timeout", "1.5"}}, "field \"timeout\" is not an integer: \"1.5\""},
      {{{"type", "x"}, {"deadline", ""}}, "field \"deadline\" is not an integer: \"\""},
      {{{"type", "x"}, {"state", "weird"}}, "field \"state\" is not a known state: \"weird\""},
  };
  for (const auto& [fields, why] : bad) {
    SCOPED_TRACE(why);
    auto r = DecodeTask("q", "id", fields);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kUndecodableTask));
    // The fixed prefix is also what the inspector and the server tests look for in last_error, so
    // a change of wording touches them too.
    EXPECT_EQ(r.error().message(), std::string("task message cannot be decoded: ") + why);
  }
}

TEST(KeysTest, QueueKeysShareTheHashTagAndDaysAreUtc) {
  // Redis Cluster hashes just the part in braces, so keys of one queue land in the same slot and
  // can be used together in one script.
  QueueKeys k("critical");
  EXPECT_EQ(k.pending, "tq:{critical}:pending");
  EXPECT_EQ(k.Task("abc"), "tq:{critical}:t:abc");
  EXPECT_EQ(k.Processed("2024-02-29"), "tq:{critical}:processed:2024-02-29");
  // The two times are one millisecond apart, on either side of midnight UTC after a leap day. A
  // local time zone or rounding up would give a different day.
  EXPECT_EQ(UtcDay(FromUnixMillis(1709251199999)), "2024-02-29");
  EXPECT_EQ(UtcDay(FromUnixMillis(1709251200000)), "2024-03-01");
  // The pattern is a version 4 UUID in lower case: the 4 is the version digit, and one of 8, 9, a
  // or b marks the variant.
  EXPECT_TRUE(std::regex_match(
      NewTaskId(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(DiagnosticsTest, LevelFilterAndRateLimit) {
  std::vector<std::string> lines;
  Diagnostics diag(
      LogLevel::kWarn, [&](std::string_view l) { lines.emplace_back(l); }, 200ms);
  diag.Log(LogLevel::kInfo, "hidden");
  diag.Log(LogLevel::kWarn, "shown");
  // The first of the five is written and the other four are just counted, because they share the
  // key "fetch" within 200ms.
  for (int i = 0; i < 5; ++i)
    diag.Limited(LogLevel::kWarn, "fetch", "redis down");
  // A different key has a limit of its own, so this line is not held back by "fetch".
  diag.Limited(LogLevel::kError, "other", "another key");
  // Longer than the 200ms window, so the next "fetch" line is written and reports the four that
  // were dropped.
  std::this_thread::sleep_for(250ms);
  diag.Limited(LogLevel::kWarn, "fetch", "redis down");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"taskq: WARN: shown\n", "taskq: WARN: redis down\n",
                                      "taskq: ERROR: another key\n",
                                      "taskq: WARN: redis down (4 similar lines left out)\n"}));
}

}  // namespace
}  // namespace taskq
