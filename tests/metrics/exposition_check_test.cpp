// The strict reader must refuse what a scraper refuses, or the endpoint's tests prove nothing.
#include "metrics/exposition_check.h"

#include <gtest/gtest.h>

namespace tarven::testing {
namespace {

// After the C++ escapes are resolved, the queue label reads a\"b\\c\nd on the wire, with three
// format escapes: quote, backslash and newline. A reader must decode it to a"b\c, a real line
// break, then d. The histogram meets every invariant: its counts rise from 1 to 2, the last bucket
// is +Inf, and that bucket's 2 equals _count.
constexpr const char* kGood =
    "# HELP tarven_jobs_total Jobs.\n"
    "# TYPE tarven_jobs_total counter\n"
    "tarven_jobs_total{queue=\"a\\\"b\\\\c\\nd\"} 3\n"
    "# HELP tarven_wait_seconds Waits.\n"
    "# TYPE tarven_wait_seconds histogram\n"
    "tarven_wait_seconds_bucket{le=\"0.5\"} 1\n"
    "tarven_wait_seconds_bucket{le=\"+Inf\"} 2\n"
    "tarven_wait_seconds_sum 1.75\n"
    "tarven_wait_seconds_count 2\n";

TEST(ExpositionCheckTest, ReadsAWellFormedExposition) {
  Result<Exposition> parsed = ParseExposition(kGood);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Value returns an optional that is compared as a whole, so a missing sample or a wrongly
  // decoded label fails the expectation instead of being dereferenced.
  EXPECT_EQ(parsed->Value("tarven_jobs_total", {{"queue", "a\"b\\c\nd"}}), 3);
  EXPECT_EQ(parsed->Value("tarven_wait_seconds_sum"), 1.75);
  EXPECT_EQ(parsed->families.at("tarven_wait_seconds").type, "histogram");
  EXPECT_TRUE(CheckConventions(*parsed).ok());
}

TEST(ExpositionCheckTest, RefusesMalformedExpositions) {
  // Both prefixes are valid declarations, so a row that starts with one of them is refused for the
  // text that follows it.
  const std::string head = "# HELP tarven_g G.\n# TYPE tarven_g gauge\n";
  const std::string hist = "# HELP tarven_h_seconds H.\n# TYPE tarven_h_seconds histogram\n";
  // Each reason is a fragment of the message, so a row passes when the text is refused for the
  // intended cause and not for some other one. In the "not cumulative" row, +Inf and _count are
  // both 1, which leaves the drop from 2 to 1 as the fault. The "not ascending" row also lacks
  // +Inf, _sum and _count, so the order of the bounds has to be reported ahead of what is missing.
  const struct {
    std::string text, reason;
  } cases[] = {
      {head + "tarven_g 1", "newline"},
      {head + "\ntarven_g 1\n", "blank line"},
      {"# a comment\n", "comment other than HELP or TYPE"},
      {"tarven_g 1\n", "before any TYPE"},
      {"# HELP tarven_g G.\ntarven_g 1\n", "without TYPE"},
      {"# TYPE tarven_g gauge\ntarven_g 1\n", "has no HELP"},
      {head + "# TYPE tarven_g gauge\n", "second TYPE"},
      {"# HELP tarven_g G.\n# TYPE tarven_g summary\n", "unexpected type"},
      {"# HELP tarven_g bad \\t escape\n# TYPE tarven_g gauge\n", "bad escape"},
      {head + "tarven_g 1 1700000000\n", "timestamp"},
      {head + "tarven_g one\n", "bad value"},
      {head + "tarven_g{a=\"1\",} 1\n", "trailing comma"},
      {head + "tarven_g{a=\"1\",a=\"2\"} 1\n", "twice"},
      {head + "tarven_g{a=1} 1\n", "not quoted"},
      {head + "tarven_g{a=\"\\x\"} 1\n", "bad label value"},
      {head + "tarven_g{__a=\"1\"} 1\n", "bad label name"},
      {head + "tarven_g{1a=\"1\"} 1\n", "bad label name"},
      {head + "tarven_g{a=\"1\"} 1\ntarven_g{a=\"1\"} 2\n", "twice"},
      {head + "tarven_other 1\n", "outside its family"},
      {head + "tarven_g 1\n" + "# HELP tarven_x X.\n# TYPE tarven_x gauge\n" + head, "again"},
      {head + "tarven_g \xff\n", "UTF-8"},
      {"# HELP tarven_c_total C.\n# TYPE tarven_c_total counter\ntarven_c_total -1\n",
       "below zero"},
      {hist + "tarven_h_seconds_bucket{le=\"1\"} 1\ntarven_h_seconds_sum 1\n"
              "tarven_h_seconds_count 1\n",
       "no +Inf bucket"},
      {hist + "tarven_h_seconds_bucket{le=\"1\"} 2\ntarven_h_seconds_bucket{le=\"+Inf\"} 1\n"
              "tarven_h_seconds_sum 1\ntarven_h_seconds_count 1\n",
       "not cumulative"},
      {hist + "tarven_h_seconds_bucket{le=\"2\"} 1\ntarven_h_seconds_bucket{le=\"1\"} 1\n",
       "not ascending"},
      {hist + "tarven_h_seconds_bucket{le=\"+Inf\"} 2\ntarven_h_seconds_sum 1\n"
              "tarven_h_seconds_count 3\n",
       "differs from _count"},
      {hist + "tarven_h_seconds_bucket{le=\"+Inf\"} 2\ntarven_h_seconds_count 2\n",
       "_sum or _count missing"},
      {hist + "tarven_h_seconds_bucket 2\n", "\"le\""},
      {hist + "tarven_h_seconds_bucket{le=\"+Inf\"} 1.5\n", "whole number"},
  };
  for (const auto& c : cases) {
    Result<Exposition> parsed = ParseExposition(c.text);
    // This has to be an ASSERT, because the next line reads error(), which needs a failed result.
    // The text is streamed since the rows have no names.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().message().find(c.reason), std::string::npos)
        << c.text << "\n=> " << parsed.error().message();
  }
}

TEST(ExpositionCheckTest, ConventionsRefuseForeignNames) {
  // These texts obey the format and break a naming rule. Five rows declare a family without
  // samples, so the rules on names and types must work from the declaration. The task_id row needs
  // a sample, because labels exist on samples and not on families.
  const struct {
    std::string text, reason;
  } cases[] = {
      {"# HELP jobs_total J.\n# TYPE jobs_total counter\n", "tarven_snake_case"},
      {"# HELP tarven_Jobs J.\n# TYPE tarven_Jobs gauge\n", "tarven_snake_case"},
      {"# HELP tarven_jobs J.\n# TYPE tarven_jobs counter\n", "does not end in _total"},
      {"# HELP tarven_jobs_total J.\n# TYPE tarven_jobs_total gauge\n", "is no counter"},
      {"# HELP tarven_wait W.\n# TYPE tarven_wait histogram\n", "no base unit"},
      {"# HELP tarven_g G.\n# TYPE tarven_g gauge\ntarven_g{task_id=\"x\"} 1\n", "per-task"},
  };
  for (const auto& c : cases) {
    Result<Exposition> parsed = ParseExposition(c.text);
    // Parsing must succeed first; otherwise a refusal could come from the format reader and say
    // nothing about the conventions.
    ASSERT_TRUE(parsed.ok()) << c.text << parsed.error().message();
    Status conventions = CheckConventions(*parsed);
    ASSERT_FALSE(conventions.ok()) << c.text;
    EXPECT_NE(conventions.error().message().find(c.reason), std::string::npos)
        << conventions.error().message();
  }
}

}  // namespace
}  // namespace tarven::testing
