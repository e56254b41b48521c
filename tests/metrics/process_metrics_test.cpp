/*
 * The figures the process reports about itself are checked against the running test process. One
 * scrape is compared with /proc and with plausible limits, then a second is taken while one more
 * thread and one more open file exist, and both counts must have risen by exactly one.
 */
#include "metrics/process_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "metrics/exposition_check.h"

namespace tarven::metrics {
namespace {

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value.
testing::Exposition Read() {
  Result<std::vector<FamilySnapshot>> families = ProcessFamilies();
  EXPECT_TRUE(families.ok()) << families.error().message();
  if (!families.ok()) return {};
  Result<testing::Exposition> parsed = testing::ParseExposition(WriteText(*families));
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(testing::CheckConventions(*parsed).ok());
  return parsed.ok() ? *parsed : testing::Exposition{};
}

// VmRSS of /proc/self/status in bytes, read independently of the code under test.
double StatusRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in kB: for "VmRSS: 2048 kB", stod skips the blanks, stops at the
    // unit, and the result is 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(ProcessMetricsTest, FollowsTheProcess) {
  testing::Exposition before = Read();
  const double rss = *before.Value("tarven_process_resident_memory_bytes");
  // The two readings are taken at different moments, so they may differ by up to 8 MiB.
  EXPECT_NEAR(rss, StatusRss(), 8 << 20);
  EXPECT_GT(*before.Value("tarven_process_start_time_seconds"), 1.6e9);
  EXPECT_GT(*before.Value("tarven_process_max_fds"), 0);

  // The first latch proves that the thread runs before the second scrape; the other keeps it alive
  // until that scrape is done.
  std::latch started(1), release(1);
  std::thread extra([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  const int fd = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(fd, 0);
  testing::Exposition during = Read();
  EXPECT_EQ(*during.Value("tarven_process_open_fds"), *before.Value("tarven_process_open_fds") + 1);
  EXPECT_EQ(*during.Value("tarven_process_threads"), *before.Value("tarven_process_threads") + 1);
  close(fd);
  release.count_down();
  extra.join();
}

}  // namespace
}  // namespace tarven::metrics
