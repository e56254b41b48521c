#include "logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "logger/core.h"

namespace tarven::logger {

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger(std::shared_ptr<Core> core)
    : core_(std::move(core)), min_level_(core_ != nullptr ? core_->level() : Level::kFatal) {}

// Out of line and never inlined, so that the stack trace can leave out a fixed number of frames.
[[gnu::noinline]] void Logger::Write(Level level, std::string_view msg, Fields fields,
                                     const Loc& loc) const {
  // Frames left out above Core::Write: this one.
  constexpr int kLoggerFrames = 1;
  core_->Write(level, msg, std::span<const Field>(fields.begin(), fields.size()), loc,
               kLoggerFrames);
}

void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) const {
  if (Enabled(Level::kFatal)) {
    Write(Level::kFatal, msg, fields, loc);
    (void)core_->Sync();
  }
  // _exit rather than exit: other threads keep running, and static destructors must not race
  // them. Whatever stdio holds is pushed out first.
  std::fflush(nullptr);
  ::_exit(1);
}

Status Logger::Sync() const {
  return core_ != nullptr ? core_->Sync() : Ok();
}

}  // namespace tarven::logger
