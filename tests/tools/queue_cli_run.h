// tarven-queue run as a child process: its exit status and output, or its output parsed as JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace tarven::testing {

struct CliOutcome {
  int code = -1;
  std::string out, err;
};

// Runs tarven-queue with `args` and exactly `env` in `work_dir`, for at most 20 s.
inline CliOutcome RunQueueCli(std::vector<std::string> args,
                              const std::map<std::string, std::string>& env,
                              const std::string& work_dir) {
  using namespace std::chrono_literals;
  args.insert(args.begin(), TARVEN_QUEUE_BIN);
  ChildProcess child(std::move(args), env, work_dir);
  auto status = child.Wait(20s);
  EXPECT_TRUE(status.has_value()) << "tarven-queue did not exit";
  return {status ? status->code : -1, child.Stdout(), child.Stderr()};
}

// As RunQueueCli with --json; the run must succeed.
inline nlohmann::json RunQueueCliJson(std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env,
                                      const std::string& work_dir) {
  args.push_back("--json");
  CliOutcome o = RunQueueCli(std::move(args), env, work_dir);
  EXPECT_EQ(o.code, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

}  // namespace tarven::testing
