/*
 * Metrics are put into a Registry, collected, written as text and read back by the strict test
 * reader, so the expectations are about what a scraper would see and not about the writer's exact
 * layout. Number spelling is the exception and is checked directly on FormatValue, since parsing
 * would hide it. The last test runs the same path while other threads create and update children,
 * then checks the totals once they have been joined.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "metrics/exposition_check.h"
#include "metrics/registry.h"

namespace tarven::metrics {
namespace {

using testing::ParseExposition;

TEST(ExpositionTest, LabelValuesAndHelpSurviveEscapingExactly) {
  Registry registry;
  auto& jobs = registry.AddCounter("tarven_jobs_total", "Jobs\\done\nper queue.", {"queue"});
  // The last value is a backslash, a quote and a line break in a row, where escaping in the wrong
  // order would show. Each child gets its index plus one, from 1 to 7, so values that were merged
  // or swapped would give a wrong number, and a child left untouched could not pass as correct.
  const std::vector<std::string> values = {
      "plain", "quote\"inside", "back\\slash", "new\nline", "卡导入", "", "\\\"\n"};
  for (size_t i = 0; i < values.size(); ++i)
    jobs.With({values[i]}).Add(static_cast<double>(i + 1));

  const std::string text = WriteText(registry.Collect());
  Result<testing::Exposition> parsed = ParseExposition(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
  EXPECT_EQ(parsed->families.at("tarven_jobs_total").help, "Jobs\\done\nper queue.");
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(parsed->Value("tarven_jobs_total", {{"queue", values[i]}}), i + 1) << values[i];
}

TEST(ExpositionTest, InvalidUtf8BecomesReplacementCharacters) {
  Registry registry;
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape and swallow the b.
  registry.AddGauge("tarven_g", "G.", {"queue"})
      .With({"a\xff"
             "b\xe5\x8d"})
      .Set(1);
  Result<testing::Exposition> parsed = ParseExposition(WriteText(registry.Collect()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // One replacement character stands for each bad byte: \xff gives one, and the cut-off sequence
  // \xe5\x8d gives two.
  EXPECT_EQ(parsed->Value("tarven_g", {{"queue",
                                        "a\xEF\xBF\xBD"
                                        "b\xEF\xBF\xBD\xEF\xBF\xBD"}}),
            1);
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  Registry registry;
  auto& h = registry.AddHistogram("tarven_wait_seconds", "Waits.", {"pool"}, {0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.5, 1.0, 20.0})
    h.With({"pg"}).Observe(v);
  // Calling With is enough to create the child, so it must show up in the scrape with zero counts.
  h.With({"redis"});  // a child without observations

  Result<testing::Exposition> parsed = ParseExposition(WriteText(registry.Collect()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const auto bucket = [&](const char* pool, const char* le) {
    return parsed->Value("tarven_wait_seconds_bucket", {{"pool", pool}, {"le", le}});
  };
  EXPECT_EQ(bucket("pg", "0.1"), 2);  // an observation equal to a bound falls into its bucket
  // Buckets count everything up to their bound: 0.05, 0.1, 0.5 and 1.0 make 4. Nothing lies
  // between 1 and 10, so the next bucket stays at 4, and 20.0 appears in +Inf alone.
  EXPECT_EQ(bucket("pg", "1"), 4);
  EXPECT_EQ(bucket("pg", "10"), 4);
  EXPECT_EQ(bucket("pg", "+Inf"), 5);
  EXPECT_DOUBLE_EQ(*parsed->Value("tarven_wait_seconds_sum", {{"pool", "pg"}}), 21.65);
  EXPECT_EQ(bucket("redis", "+Inf"), 0);
}

TEST(ExpositionTest, ValuesUseTheFormatsSpelling) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},           {3, "3"},
               {-2.5, "-2.5"},     {0.1, "0.1"},
               {1e21, "1e+21"},    {1.5e-7, "1.5e-07"},
               {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
               {NAN, "NaN"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatValue(c.value), c.text);
}

// Children made and updated from many threads at once: no update is lost and every snapshot
// taken meanwhile is itself well-formed.
TEST(RegistryTest, ConcurrentUpdatesAreNotLost) {
  Registry registry;
  auto& counter = registry.AddCounter("tarven_events_total", "Events.", {"worker"});
  auto& histogram = registry.AddHistogram("tarven_event_seconds", "Event time.", {}, {0.5, 1});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Three label values are shared by all the threads, so they compete both to create a child
        // and to add to it.
        counter.With({std::to_string(i % 3)}).Add();
        // Threads 0 and 2 observe 0.25 and threads 1 and 3 observe 0.75, so the 0.5 bucket ends at
        // 2 * 20000 = 40000 of 80000 observations.
        histogram.With({}).Observe(t % 2 == 0 ? 0.25 : 0.75);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    Result<testing::Exposition> mid = ParseExposition(WriteText(registry.Collect()));
    EXPECT_TRUE(mid.ok()) << mid.error().message();
    // Leaving the loop, and not the test, matters here: destroying a std::thread that was not
    // joined would terminate the process.
    if (!mid.ok()) break;
  }
  for (auto& t : threads)
    t.join();

  Result<testing::Exposition> parsed = ParseExposition(WriteText(registry.Collect()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  double total = 0;
  for (const auto& s : parsed->Samples("tarven_events_total"))
    total += s.value;
  // Whole numbers of this size are exact in a double, so 80000 can be compared for equality.
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(parsed->Value("tarven_event_seconds_bucket", {{"le", "0.5"}}), kThreads / 2 * kEach);
  EXPECT_EQ(parsed->Value("tarven_event_seconds_count"), kThreads * kEach);
}

}  // namespace
}  // namespace tarven::metrics
