/*
 * Formats leveled lines and hands them to the sink, dropping those below the configured level.
 * Limited also keeps a window per key under a mutex and counts what it holds back.
 */
#include "taskq/diagnostics.h"

#include <cstdio>

namespace taskq {
namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "?";
}

void WriteToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Diagnostics::Diagnostics(LogLevel level, Sink sink, std::chrono::nanoseconds limit_window)
    : level_(level), sink_(sink ? std::move(sink) : Sink(WriteToStderr)), window_(limit_window) {}

void Diagnostics::Log(LogLevel level, std::string_view message) {
  if (level < level_) return;
  Write(level, message);
}

// With a 10 s window, calls at 0, 3, 6 and 12 s write at 0 and at 12, the latter ending in "(2
// similar lines left out)". The count appears only when a later call for the key gets through.
void Diagnostics::Limited(LogLevel level, std::string_view key, std::string_view message) {
  if (level < level_) return;
  const auto now = std::chrono::steady_clock::now();
  int suppressed = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(key);
    if (it == windows_.end()) {
      windows_.emplace(std::string(key), Window{now, 0});
    } else if (now - it->second.last < window_) {
      ++it->second.suppressed;
      return;
    } else {
      suppressed = it->second.suppressed;
      it->second = Window{now, 0};
    }
  }
  // Written after the lock is released, so a slow sink does not block other keys.
  if (suppressed == 0) {
    Write(level, message);
  } else {
    Write(level,
          std::string(message) + " (" + std::to_string(suppressed) + " similar lines left out)");
  }
}

void Diagnostics::Write(LogLevel level, std::string_view message) {
  std::string line = "taskq: ";
  line.append(LevelName(level)).append(": ").append(message).append("\n");
  sink_(line);
}

}  // namespace taskq
