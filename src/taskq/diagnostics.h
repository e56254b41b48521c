// The task queue's own diagnostics: leveled lines on standard error (or a sink given for tests),
// outside the application log. Repeated failures of one kind (Redis down) are rate-limited.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace taskq {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

class Diagnostics {
 public:
  // Receives one whole line, newline included. Null: standard error.
  using Sink = std::function<void(std::string_view line)>;

  Diagnostics(LogLevel level, Sink sink, std::chrono::nanoseconds limit_window);

  void Log(LogLevel level, std::string_view message);
  // Writes at most one line per `key` per window; the next line written for the key tells how
  // many were left out.
  void Limited(LogLevel level, std::string_view key, std::string_view message);

 private:
  struct Window {
    std::chrono::steady_clock::time_point last;
    int suppressed = 0;
  };
  void Write(LogLevel level, std::string_view message);

  const LogLevel level_;
  const Sink sink_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace taskq
