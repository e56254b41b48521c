// A sink that keeps entries in memory, and a fixed clock and zone for exact lines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "logger/core.h"
#include "logger/sink.h"

namespace tarven::logger::testing {

class MemorySink final : public Sink {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(entry);
    return Ok();
  }
  Status Sync() override { return Ok(); }

  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// 2026-01-26 15:04:05.123 in UTC+8.
inline Clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 26} + hours{7} + minutes{4} + seconds{5} +
         milliseconds{123};
}

// Every test of the logger binaries runs in UTC+8, so that local times have one fixed text.
inline void UseShanghaiZone() {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
}

}  // namespace tarven::logger::testing
